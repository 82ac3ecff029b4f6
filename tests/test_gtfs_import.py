"""Building networks from GTFS feeds: reading folders and ZIP archives, the routes.txt repair, merging, interpolation
and quarantine, and the properties over the result."""
import os
import subprocess
import sys
import warnings
import zipfile
from pathlib import Path

import pytest

from _pelmor import TransportNetwork

DATA = Path(__file__).resolve().parent / "data" / "poa"

BASE = {
    "agency.txt": "agency_id,agency_name,agency_url,agency_timezone\nA1,Agency One,https://example.org,Europe/Berlin\n",
    "calendar.txt": "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
    "WK,1,1,1,1,1,0,0,20240101,20241231\n",
    "routes.txt": "route_id,agency_id,route_short_name,route_long_name,route_type,route_color\n"
    "R1,A1,1,Line one,3,FF0000\n"
    "R2,,2,,715,\n",
    "stops.txt": "stop_id,stop_name,stop_lat,stop_lon\n"
    "A,Alpha,52.5,13.4\n"
    "B,Beta,52.6,13.5\n"
    "C,Gamma,,\n"
    "10,Ten,1.5,\n"
    "9,Nine,,2.5\n",
    "trips.txt": "route_id,service_id,trip_id\nR1,WK,T1\nR1,WK,T2\nR2,WK,T3\n",
    "stop_times.txt": "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
    "T1,08:00:00,08:00:00,A,1\nT1,08:10:00,08:10:00,B,2\nT1,08:20:00,08:20:00,C,3\n"
    "T2,09:00:00,09:00:00,A,1\nT2,09:10:00,09:10:00,B,2\nT2,09:20:00,09:20:00,C,3\n"
    "T3,10:00:00,10:00:00,B,1\nT3,25:10:00,25:10:00,A,2\n",
}


def feed(**changes):
    """The base feed with files replaced (text or bytes) or removed (None)."""
    files = dict(BASE)
    for name, content in changes.items():
        name += ".txt"
        if content is None:
            files.pop(name, None)
        else:
            files[name] = content
    return files


def write_folder(path: Path, files) -> str:
    path.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        target = path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        target.write_bytes(content)
    return str(path)


def write_zip(path: Path, files, prefix="") -> str:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in files.items():
            z.writestr(prefix + name, content)
    return str(path)


def build(paths):
    """The network and the texts of the warnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        network = TransportNetwork.from_gtfs(paths)
    return network, [str(w.message) for w in caught if w.category is UserWarning]


def build_error(paths):
    with pytest.raises(ValueError) as e:
        TransportNetwork.from_gtfs(paths)
    return str(e.value)


@pytest.fixture(params=["folder", "zip", "zip-subfolder"])
def write(request, tmp_path):
    """Writes a feed in each of the forms the reader takes."""
    counter = iter(range(1000))

    def writer(files):
        n = next(counter)
        if request.param == "folder":
            return write_folder(tmp_path / f"feed{n}", files)
        prefix = "gtfs/" if request.param == "zip-subfolder" else ""
        return write_zip(tmp_path / f"feed{n}.zip", files, prefix)

    writer.kind = request.param
    return writer


def test_reads_a_feed(write):
    network, caught = build([write(BASE)])
    assert caught == []
    assert network.stop_count == 5
    # Stops in byte-wise order of their ids; coordinates may be missing one by one.
    assert network.stops == [
        ("10", 1.5, None),
        ("9", None, 2.5),
        ("A", 52.5, 13.4),
        ("B", 52.6, 13.5),
        ("C", None, None),
    ]
    # R2 has no agency_id and takes the feed's only agency; 715 is a bus.
    assert network.routes == [("R1", "A1", 3), ("R2", "A1", 3)]
    assert network.trip_count == 3
    assert sorted(network.trip_ids) == ["T1", "T2", "T3"]
    assert sorted(network.trips) == [("T1", "R1"), ("T2", "R1"), ("T3", "R2")]
    assert [t[0] for t in network.trips] == network.trip_ids
    assert network.pattern_count == 2  # T1 and T2 share one
    assert network.transfer_count == 0


def test_optional_files_may_be_absent(write):
    network, caught = build([write(feed(agency=None, calendar=None, calendar_dates=None, feed_info=None))])
    assert caught == []
    assert network.trip_count == 3
    assert network.routes == [("R1", "A1", 3), ("R2", None, 3)]
    # A file without even a header reads as one without rows.
    for empty in ("", "\n\r\n"):
        network, caught = build([write(feed(agency=empty, calendar_dates=empty, feed_info=empty))])
        assert caught == [] and network.trip_count == 3
        assert network.routes == [("R1", "A1", 3), ("R2", None, 3)]


def test_route_types_fold_into_categories(tmp_path):
    folded = {  # code read -> category kept; both ends of every extended range
        0: 0, 2: 2, 3: 3, 109: 2, 250: 200, 715: 3, 1100: 1100, 1401: 7, 1550: 1500, 1700: 1700, -5: -5, 11: 11,
        1: 1, 4: 4, 5: 5, 6: 6, 7: 7, 99: 99, 100: 2, 199: 2, 200: 200, 299: 200, 300: 300,
        399: 399, 400: 1, 499: 1, 500: 500, 699: 699, 700: 3, 899: 3, 900: 0, 999: 0, 1000: 4, 1099: 4, 1199: 1100,
        1200: 4, 1299: 4, 1300: 6, 1399: 6, 1400: 7, 1499: 7, 1500: 1500, 1599: 1500, 1600: 1600, 32767: 32767,
    }
    routes = "route_id,route_type\n" + "".join(f"R{i:02},{c}\n" for i, c in enumerate(folded))
    network, _ = build([write_folder(tmp_path, feed(routes=routes, trips="route_id,service_id,trip_id\n",
                                                    stop_times="trip_id,stop_id,stop_sequence\n"))])
    assert [r[2] for r in network.routes] == list(folded.values())


def test_two_agencies_leave_routes_without_agency_unassigned(tmp_path):
    agencies = BASE["agency.txt"] + "A2,Agency Two,https://example.org,Europe/Berlin\n"
    network, _ = build([write_folder(tmp_path, feed(agency=agencies))])
    assert network.routes == [("R1", "A1", 3), ("R2", None, 3)]


TIMES = "trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"stops": None}, "Cound not find file stops.txt"),
        ({"stop_times": None}, "Cound not find file stop_times.txt"),
        ({"trips": None}, "Cound not find file trips.txt"),
        ({"routes": None, "stops": None}, "Cound not find file routes.txt"),
        ({"stop_times": TIMES + "TX,08:00:00,08:00:00,A,1\n"}, "The id TX is not known"),
        ({"stop_times": BASE["stop_times.txt"] + "TY,08:00:00,08:00:00,A,1\nTX,08:00:00,08:00:00,A,1\n"},
         "The id TY is not known"),
        ({"stop_times": TIMES + "T1,08:61:00,08:61:00,A,1\n"},
         "'08:61:00' is not a valid time; HH:MM:SS format is expected."),
        ({"stop_times": TIMES + "T1,8:00,8:00,A,1\n"}, "'8:00' is not a valid time; HH:MM:SS format is expected."),
        ({"stop_times": TIMES + "T1,08:00:00,08:00:00,A,x\n"}, "impossible to read csv file 'stop_times.txt'"),
        ({"trips": "route_id,service_id,trip_id\nR1,WK\n"}, "impossible to read csv file 'trips.txt'"),
        ({"trips": BASE["trips.txt"] + "R1,WK,T1\n"}, "impossible to read csv file 'trips.txt'"),
        ({"trips": "route_id,service_id,trip_id,direction_id\nR1,WK,T1,2\n"}, "impossible to read csv file 'trips.txt'"),
        ({"stops": BASE["stops.txt"] + "A,Again,,\n"}, "impossible to read csv file 'stops.txt'"),
        ({"stops": BASE["stops.txt"].encode() + b"D,Bad \xff name,,\n"}, "impossible to read csv file 'stops.txt'"),
        ({"stops": "stop_name\nAlpha\n"}, "impossible to read csv file 'stops.txt'"),
        ({"routes": "route_id,route_type\nR1,bus\n"}, "impossible to read csv file 'routes.txt'"),
        ({"calendar": BASE["calendar.txt"] + "X,1,1,1,1,1,0,0,20240230,20241231\n"},
         "impossible to read csv file 'calendar.txt'"),
        ({"calendar_dates": "service_id,date,exception_type\nWK,20240105,3\n"},
         "impossible to read csv file 'calendar_dates.txt'"),
        ({"agency": "agency_id,agency_name\nA1,Agency\n"}, "impossible to read csv file 'agency.txt'"),
        ({"transfers": "from_stop_id,to_stop_id,transfer_type\nA,B\n"}, "impossible to read csv file 'transfers.txt'"),
        ({"feed_info": "feed_publisher_name,feed_version\n\"unterminated\n"},
         "impossible to read csv file 'feed_info.txt'"),
        # Required columns, missing even from a file without rows.
        ({"agency": "agency_id,agency_timezone\n"}, "impossible to read csv file 'agency.txt'"),
        ({"feed_info": "feed_version\n"}, "impossible to read csv file 'feed_info.txt'"),
        ({"calendar": "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date\n"},
         "impossible to read csv file 'calendar.txt'"),
        ({"routes": "route_id,route_short_name\n"}, "impossible to read csv file 'routes.txt'"),
        ({"stop_times": "trip_id,arrival_time,departure_time,stop_id\n"}, "impossible to read csv file 'stop_times.txt'"),
        # Values that cannot be read.
        ({"calendar": BASE["calendar.txt"] + "X,1,1,2,1,1,0,0,20240101,20241231\n"},
         "impossible to read csv file 'calendar.txt'"),
        ({"calendar_dates": "service_id,date,exception_type\nWK,20240105,0\n"},
         "impossible to read csv file 'calendar_dates.txt'"),
        ({"routes": "route_id,route_type\nR1,40000\n"}, "impossible to read csv file 'routes.txt'"),
        ({"stops": BASE["stops.txt"] + "D,Delta,nan,13.4\n"}, "impossible to read csv file 'stops.txt'"),
        ({"stops": BASE["stops.txt"] + "D,Delta,52.5,inf\n"}, "impossible to read csv file 'stops.txt'"),
        ({"stops": BASE["stops.txt"] + "D,Delta,north,13.4\n"}, "impossible to read csv file 'stops.txt'"),
        ({"stop_times": "trip_id,stop_id,stop_sequence,shape_dist_traveled\nT1,A,1,nan\n"},
         "impossible to read csv file 'stop_times.txt'"),
        ({"stop_times": "trip_id,stop_id,stop_sequence,shape_dist_traveled\nT1,A,1,far\n"},
         "impossible to read csv file 'stop_times.txt'"),
        # Identifiers may not be empty.
        ({"routes": BASE["routes.txt"] + ",,3,,3,\n"}, "impossible to read csv file 'routes.txt'"),
        ({"stops": BASE["stops.txt"] + ",Nowhere,,\n"}, "impossible to read csv file 'stops.txt'"),
        ({"trips": BASE["trips.txt"] + "R1,WK,\n"}, "impossible to read csv file 'trips.txt'"),
        ({"trips": BASE["trips.txt"] + ",WK,T4\n"}, "impossible to read csv file 'trips.txt'"),
        ({"trips": BASE["trips.txt"] + "R1,,T4\n"}, "impossible to read csv file 'trips.txt'"),
        ({"calendar": BASE["calendar.txt"] + ",1,1,1,1,1,0,0,20240101,20241231\n"},
         "impossible to read csv file 'calendar.txt'"),
        ({"calendar_dates": "service_id,date,exception_type\n,20240105,1\n"},
         "impossible to read csv file 'calendar_dates.txt'"),
        ({"stop_times": BASE["stop_times.txt"] + ",10:20:00,10:20:00,C,3\n"},
         "impossible to read csv file 'stop_times.txt'"),
        ({"stop_times": BASE["stop_times.txt"] + "T3,10:20:00,10:20:00,,3\n"},
         "impossible to read csv file 'stop_times.txt'"),
        # Times: minutes and seconds up to 59, two digits each, colons between.
        ({"stop_times": TIMES + "T1,08:60:00,08:60:00,A,1\n"},
         "'08:60:00' is not a valid time; HH:MM:SS format is expected."),
        ({"stop_times": TIMES + "T1,08:00:00,08:00:60,A,1\n"},
         "'08:00:60' is not a valid time; HH:MM:SS format is expected."),
        ({"stop_times": TIMES + "T1,08-00:00,08:00:00,A,1\n"},
         "'08-00:00' is not a valid time; HH:MM:SS format is expected."),
        # Files are read in a fixed order: routes.txt before stops.txt, and references after every file.
        ({"routes": "route_id,route_type\nR1\n", "stops": "stop_name\n"}, "impossible to read csv file 'routes.txt'"),
        ({"stop_times": TIMES + "TX,08:00:00,08:00:00,A,1\n", "frequencies": "trip_id\n\"x\"y\n"},
         "impossible to read csv file 'frequencies.txt'"),
    ],
)
def test_reader_errors(write, changes, message):
    assert build_error([write(feed(**changes))]) == "could not read GTFS feed: " + message


@pytest.mark.parametrize(
    "name",
    ["fare_attributes", "fare_rules", "fare_products", "fare_media", "rider_categories", "frequencies", "transfers",
     "pathways", "translations", "ticketing_deep_links", "ticketing_identifiers"],
)
def test_unused_files_must_still_be_valid_csv(write, name):
    assert build_error([write(feed(**{name: "some_id,other\n\"x\"y,1\n"}))]) == (
        f"could not read GTFS feed: impossible to read csv file '{name}.txt'")
    network, _ = build([write(feed(**{name: "some_id,other\nx,1\n"}))])
    assert network.trip_count == 3


def test_times_take_one_hour_digit_or_more_than_two(write):
    # T2 would run backwards, and be quarantined, were 100:10:00 read as 00:10:00.
    times = (TIMES + "T1,8:00:00,8:00:00,A,1\nT1,8:10:00,8:10:00,B,2\n"
             + "T2,99:50:00,99:50:00,A,1\nT2,100:10:00,,B,2\n" + "T3,10:00:00,10:00:00,B,1\nT3,25:10:00,,A,2\n")
    network, caught = build([write(feed(stop_times=times))])
    assert caught == [] and sorted(network.trip_ids) == ["T1", "T2", "T3"]


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"trips": BASE["trips.txt"] + "RX,WK,T4\nRY,WK,T0\n"}, "trip 'T0' references unknown route 'RY'"),
        ({"stop_times": BASE["stop_times.txt"] + "T2,09:30:00,09:30:00,Z,4\nT2,09:40:00,09:40:00,Y,0\n"},
         "trip 'T2' references unknown stop 'Z'"),
    ],
)
def test_merge_errors(tmp_path, changes, message):
    assert build_error([write_folder(tmp_path, feed(**changes))]) == message


def test_paths_that_are_neither_file_nor_folder(tmp_path):
    missing = str(tmp_path / "nowhere.zip")
    assert build_error([missing]) == (
        f"could not read GTFS feed: Could not read GTFS: {missing} is neither a file nor a directory"
    )
    # A NUL would cut the path short at the system call.
    good = write_folder(tmp_path / "good", BASE)
    assert build_error([good + "\0junk"]) == (
        f"could not read GTFS feed: Could not read GTFS: {good}\0junk is neither a file nor a directory"
    )
    empty = write_folder(tmp_path / "empty", {})
    assert build_error([empty]) == "could not read GTFS feed: Cound not find file routes.txt"
    not_zip = tmp_path / "feed.zip"
    not_zip.write_text("not an archive")
    message = build_error([str(not_zip)])
    assert message.startswith("could not read GTFS feed: ") and "zip" in message.lower()
    # The first failing path ends the import; later ones are not read.
    assert build_error([good, missing, empty]).endswith(
        "is neither a file nor a directory"
    )


IMPORT_IN_CHILD = """
import sys
from _pelmor import TransportNetwork
try:
    print(",".join(TransportNetwork.from_gtfs(sys.argv[1:]).trip_ids))
except ValueError as e:
    print(e)
"""


def import_in_child(*paths, script=IMPORT_IN_CHILD):
    """The import's outcome, run in a child process: a read that blocks fails the test instead of hanging it."""
    import _pelmor

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [
        os.path.dirname(os.path.abspath(_pelmor.__file__)), os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", script, *paths], capture_output=True, text=True, timeout=60,
                         env=env, check=True)
    return out.stdout.rstrip("\n")


def test_only_regular_files_are_read(tmp_path):
    # A FIFO would block the open (and the read) forever; a device would be read until memory runs out.
    def fifo(path):
        os.mkfifo(path)

    def zero(path):
        os.symlink("/dev/zero", path)

    for make in (fifo, zero, os.mkdir):
        folder = write_folder(tmp_path / f"folder-{make.__name__}", feed(stops=None))
        make(os.path.join(folder, "stops.txt"))
        assert import_in_child(folder) == "could not read GTFS feed: 'stops.txt' is not a regular file"
        # Not a CSV failure, so no repair either.
        folder = write_folder(tmp_path / f"routes-{make.__name__}", feed(routes=None))
        make(os.path.join(folder, "routes.txt"))
        assert import_in_child(folder) == "could not read GTFS feed: 'routes.txt' is not a regular file"
        # The repair skips what is not a regular file.
        repaired = write_folder(tmp_path / f"repaired-{make.__name__}", feed(stops=None, routes=HASH_ROUTES))
        make(os.path.join(repaired, "stops.txt"))
        assert import_in_child(repaired) == "could not read GTFS feed: Cound not find file stops.txt"
        if make is not os.mkdir:
            archive = str(tmp_path / f"feed-{make.__name__}.zip")
            make(archive)
            assert import_in_child(archive) == (
                f"could not read GTFS feed: Could not read GTFS: {archive} is neither a file nor a directory")


def test_trip_order_does_not_depend_on_the_process(tmp_path):
    # Lookups by id use a hash keyed anew in every process; no list may come in its order.
    trips = "route_id,service_id,trip_id\n" + "".join(f"R1,WK,T{i}\n" for i in range(60))
    stop_times = TIMES + "".join(f"T{i},08:{i:02}:00,08:{i:02}:00,A,1\nT{i},09:00:00,09:00:00,B,2\n" for i in range(60))
    path = write_folder(tmp_path, feed(trips=trips, stop_times=stop_times))
    first = import_in_child(path)
    assert sorted(first.split(",")) == sorted(f"T{i}" for i in range(60))
    assert all(import_in_child(path) == first for _ in range(3))


THREADS_IN_CHILD = """
import os, sys
from _pelmor import TransportNetwork
before = len(os.listdir("/proc/self/task"))
TransportNetwork.from_gtfs(sys.argv[1:])
print(before, len(os.listdir("/proc/self/task")))
"""


def test_the_import_starts_no_threads():
    # A fresh process, whose worker pool has not started: two feeds also build the qualified lookups.
    before, after = import_in_child(str(DATA / "poa_eptc.zip"), str(DATA / "poa_trensurb.zip"),
                                    script=THREADS_IN_CHILD).split()
    assert after == before


def test_shapes_are_never_read(write):
    network, _ = build([write(feed(shapes="this is not\",,\ncsv"))])
    assert network.trip_count == 3


def test_blank_lines_quotes_bom_and_blanks(tmp_path):
    stops = '\ufeffstop_id , stop_name ,stop_lat,stop_lon\r\n\r\n"A" , "Alpha, the first" ,52.5,13.4\r\n B ,Beta,"",""\r\nC,,,\r\n10,,,\r\n9,,,'
    network, _ = build([write_folder(tmp_path, feed(stops=stops))])
    assert network.stops[2:4] == [("A", 52.5, 13.4), ("B", None, None)]


def test_columns_are_found_by_name(tmp_path):
    # Any order, unknown columns ignored, and the first of two equal names wins.
    stops = "zone,stop_lon,stop_id,stop_lat,stop_lat\nz,13.4,A,52.5,1\nz,13.5,B,52.6,1\nz,,C,,1\nz,,10,1.5,1\nz,2.5,9,,1\n"
    network, _ = build([write_folder(tmp_path, feed(stops=stops))])
    assert network.stops == [("10", 1.5, None), ("9", None, 2.5), ("A", 52.5, 13.4), ("B", 52.6, 13.5),
                             ("C", None, None)]


@pytest.mark.parametrize(
    "entries, message",
    [
        # Matched by exact name or after a slash, whatever the folders around it.
        ({"../stops.txt": BASE["stops.txt"]}, None),
        ({"a/b/stops.txt": BASE["stops.txt"]}, None),
        ({"old_stops.txt": BASE["stops.txt"]}, "Cound not find file stops.txt"),
        ({"gtfs\\stops.txt": BASE["stops.txt"]}, "Cound not find file stops.txt"),
        # The first match in archive order is read.
        ({"a/stops.txt": BASE["stops.txt"], "b/stops.txt": "stop_id\n\"x\"y\n"}, None),
        ({"a/stops.txt": "stop_id\n\"x\"y\n", "b/stops.txt": BASE["stops.txt"]},
         "impossible to read csv file 'stops.txt'"),
    ],
)
def test_archive_entries_match_by_name(tmp_path, entries, message):
    path = tmp_path / "feed.zip"
    with zipfile.ZipFile(path, "w") as z:
        for name, content in {**feed(stops=None), **entries}.items():
            z.writestr(name, content)
    if message is None:
        assert build([str(path)])[0].stop_count == 5
    else:
        assert build_error([str(path)]) == "could not read GTFS feed: " + message


# --- The routes.txt repair ---------------------------------------------------------------------------------------

HASH_ROUTES = "route_id,agency_id,route_short_name,route_type,route_color,route_text_color\nR1,A1,1,3,#FF0000,000000\nR2,,2,715,,\n"


def test_repair_drops_unreadable_colours(write):
    network, _ = build([write(feed(routes=HASH_ROUTES))])
    assert network.routes == [("R1", "A1", 3), ("R2", "A1", 3)]
    assert network.trip_count == 3


@pytest.mark.parametrize(
    "routes",
    [
        "\ufeff" + HASH_ROUTES,
        "route_id, route_color ,route_type\nR1,#FF0000,3\nR2,#00FF00,3\n",
        "route_id,route_type,route_text_color\r\nR1,3,0\r\nR2,3,\"#000\"\r\n",
    ],
    ids=["byte-order mark", "padded header", "text colour"],
)
def test_repair_variants(tmp_path, routes):
    network, _ = build([write_zip(tmp_path / "f.zip", feed(routes=routes))])
    assert [r[0] for r in network.routes] == ["R1", "R2"]


@pytest.mark.parametrize(
    "column, value, repaired",
    [
        ("route_color", "", False),
        ("route_color", "00ff7f", False),
        ("route_text_color", "ABCDEF", False),
        ("route_color", "#FF0000", True),
        ("route_color", "FF000", True),
        ("route_color", "FF00000", True),
        ("route_text_color", "0", True),
        ("route_text_color", "FF00FG", True),
    ],
)
def test_only_unreadable_colours_start_the_repair(tmp_path, column, value, repaired):
    # The rebuilt feed leaves out symbolic links: the linked stops.txt is only found when no repair ran.
    real = write_folder(tmp_path / "real", {"stops.txt": BASE["stops.txt"]})
    routes = f"route_id,route_type,{column}\nR1,3,{value}\nR2,3,\n"
    linked = write_folder(tmp_path / "linked", feed(stops=None, routes=routes))
    os.symlink(os.path.join(real, "stops.txt"), os.path.join(linked, "stops.txt"))
    if repaired:
        assert build_error([linked]) == "could not read GTFS feed: Cound not find file stops.txt"
    else:
        assert build([linked])[0].stop_count == 5


def test_repair_leaves_other_capitalisations_alone(tmp_path):
    # Route_Color is no column the reader knows, so a bad value there is never read.
    routes = "route_id,route_type,Route_Color\nR1,3,#FF0000\nR2,3,#FF0000\n"
    network, _ = build([write_folder(tmp_path, feed(routes=routes))])
    assert len(network.routes) == 2


@pytest.mark.parametrize(
    "changes, message",
    [
        # Not a CSV failure of routes.txt: no repair.
        ({"routes": HASH_ROUTES, "calendar": "service_id\n\"x\n"}, "impossible to read csv file 'calendar.txt'"),
        # The rebuild fails: the first error is returned.
        ({"routes": HASH_ROUTES + "R3,A1\n"}, "impossible to read csv file 'routes.txt'"),
        # The repaired feed fails again: the second read's error.
        ({"routes": HASH_ROUTES, "trips": "route_id,service_id,trip_id\nR1\n"}, "impossible to read csv file 'trips.txt'"),
        ({"routes": HASH_ROUTES.replace("715", "tram")}, "impossible to read csv file 'routes.txt'"),
        ({"routes": HASH_ROUTES, "stops": None}, "Cound not find file stops.txt"),
    ],
)
def test_repair_error_precedence(write, changes, message):
    assert build_error([write(feed(**changes))]) == "could not read GTFS feed: " + message


def test_folder_repair_reads_only_top_level_regular_files(tmp_path):
    # Without stops.txt at the top, a sub-folder's stops.txt would match in the rebuilt archive were it included.
    files = feed(routes=HASH_ROUTES, stops=None)
    files["sub/stops.txt"] = BASE["stops.txt"]
    assert build_error([write_folder(tmp_path / "sub", files)]) == "could not read GTFS feed: Cound not find file stops.txt"

    # A symbolic link is followed by a plain read but skipped by the rebuild.
    real = write_folder(tmp_path / "real", {"stops.txt": BASE["stops.txt"]})
    linked = write_folder(tmp_path / "linked", feed(stops=None))
    os.symlink(os.path.join(real, "stops.txt"), os.path.join(linked, "stops.txt"))
    network, _ = build([linked])
    assert network.stop_count == 5
    broken = write_folder(tmp_path / "linked-hash", feed(stops=None, routes=HASH_ROUTES))
    os.symlink(os.path.join(real, "stops.txt"), os.path.join(broken, "stops.txt"))
    assert build_error([broken]) == "could not read GTFS feed: Cound not find file stops.txt"


def test_archive_repair_finds_routes_in_a_sub_folder(tmp_path):
    files = feed(routes=HASH_ROUTES)
    path = tmp_path / "nested.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("gtfs/", "")
        for name, content in files.items():
            z.writestr("gtfs/" + name, content)
    network, _ = build([str(path)])
    assert len(network.routes) == 2


# --- Merging ---------------------------------------------------------------------------------------------------------

def test_merging_two_feeds_qualifies_every_identifier(tmp_path):
    second = {
        "agency.txt": "agency_id,agency_name,agency_url,agency_timezone\nM,Metro,https://example.org,Europe/Berlin\n",
        "routes.txt": "route_id,route_type\nR1,1\n",
        "stops.txt": "stop_id,stop_lat,stop_lon\nA,1.0,2.0\nAB,3.0,4.0\n",
        "trips.txt": "route_id,service_id,trip_id\nR1,WK,T1\n",
        "stop_times.txt": TIMES + "T1,07:00:00,07:00:00,A,1\nT1,07:05:00,07:05:00,AB,2\n",
    }
    a = write_folder(tmp_path / "a", BASE)
    b = write_zip(tmp_path / "b.zip", second)
    network, caught = build([a, b])
    assert caught == []
    assert [s[0] for s in network.stops] == ["0:10", "0:9", "0:A", "0:B", "0:C", "1:A", "1:AB"]
    assert network.routes == [("0:R1", "0:A1", 3), ("0:R2", "0:A1", 3), ("1:R1", "1:M", 1)]
    assert sorted(network.trips) == [("0:T1", "0:R1"), ("0:T2", "0:R1"), ("0:T3", "0:R2"), ("1:T1", "1:R1")]
    assert network.pattern_count == 3
    # Rows naming trips find them by their qualified ids; every trip needs one.
    network.set_trip_distances([(trip, [100.0 * i for i in range(n)], "crow_fly")
                                for trip, n in {"0:T1": 3, "0:T2": 3, "0:T3": 2, "1:T1": 2}.items()])
    # The same feed twice: nothing is shared, every record is kept.
    twice, _ = build([a, a])
    assert twice.stop_count == 10 and twice.trip_count == 6 and twice.pattern_count == 4


def test_references_resolve_within_their_own_feed(tmp_path):
    second = {
        "routes.txt": "route_id,route_type\nRX,3\n",
        "stops.txt": "stop_id\nA\n",
        "trips.txt": "route_id,service_id,trip_id\nR1,WK,T9\n",
        "stop_times.txt": TIMES + "T9,07:00:00,07:00:00,A,1\n",
    }
    message = build_error([write_folder(tmp_path / "a", BASE), write_folder(tmp_path / "b", second)])
    assert message == "trip 'T9' references unknown route 'R1'"


# A second feed whose only trip, A -> AB at 07:00, runs under service_id "WK" too: here WK has no weekly pattern and
# runs on Monday 2024-03-04 only.
SHARED_SERVICE_ID = {
    "routes.txt": "route_id,route_type\nR1,3\n",
    "stops.txt": "stop_id,stop_lat,stop_lon\nA,1.0,2.0\nAB,1.0,2.01\n",
    "trips.txt": "route_id,service_id,trip_id\nR1,WK,T1\n",
    "stop_times.txt": TIMES + "T1,07:00:00,07:00:00,A,1\nT1,07:05:00,07:05:00,AB,2\n",
    "calendar_dates.txt": "service_id,date,exception_type\nWK,20240304,1\n",
}


def test_a_service_id_shared_by_two_feeds_keeps_each_feeds_calendar(tmp_path):
    def runs(network, origin, target, day):
        return bool(network.route_between_stops(origin, target, day, "06:00:00", geometries=False))

    # The first feed's WK runs on weekdays but not on Tuesday 2024-03-05; its last calendar date and the second
    # feed's first one name the same service_id.
    first = feed(calendar_dates="service_id,date,exception_type\nWK,20240305,2\n")
    network, _ = build([write_folder(tmp_path / "a", first), write_folder(tmp_path / "b", SHARED_SERVICE_ID)])
    cases = [  # (day, first feed's T1 A -> B runs, second feed's T1 runs)
        ("2024-03-04", True, True),
        ("2024-03-05", False, False),
        ("2024-03-06", True, False),
        ("2024-03-09", False, False),
    ]
    for day, first_runs, second_runs in cases:
        assert runs(network, "0:A", "0:B", day) == first_runs, day
        assert runs(network, "1:A", "1:AB", day) == second_runs, day
    # Without the second feed's calendar dates its WK never runs, even though the first feed's WK does.
    second = {k: v for k, v in SHARED_SERVICE_ID.items() if k != "calendar_dates.txt"}
    network, _ = build([write_folder(tmp_path / "c", BASE), write_folder(tmp_path / "d", second)])
    assert runs(network, "0:A", "0:B", "2024-03-04")
    assert not runs(network, "1:A", "1:AB", "2024-03-04")


def test_empty_path_list_builds_an_empty_network():
    network, caught = build([])
    assert caught == []
    assert (network.stop_count, network.trip_count, network.pattern_count, network.transfer_count) == (0, 0, 0, 0)
    assert network.stops == [] and network.routes == [] and network.trips == [] and network.trip_ids == []


def test_too_many_paths_are_refused():
    with pytest.raises(ValueError, match="at most 65535 GTFS feeds"):
        TransportNetwork.from_gtfs(["nowhere"] * 65536)
    # 65535 is still allowed: the call fails on the missing path instead.
    with pytest.raises(ValueError) as one:
        TransportNetwork.from_gtfs(["nowhere"])
    with pytest.raises(ValueError) as most:
        TransportNetwork.from_gtfs(["nowhere"] * 65535)
    assert str(most.value) == str(one.value)


def test_paths_must_be_a_list_of_str(tmp_path):
    with pytest.raises(TypeError) as e:
        TransportNetwork.from_gtfs(str(tmp_path))
    assert str(e.value).startswith("argument 'paths': ")
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(TypeError, match=r"^argument 'paths': "):
        TransportNetwork.from_gtfs([1])
    with pytest.raises(TypeError) as e:
        TransportNetwork.from_gtfs()
    assert str(e.value) == "TransportNetwork.from_gtfs() missing 1 required positional argument: 'paths'"
    with pytest.raises(TypeError) as e:
        TransportNetwork.from_gtfs([], [])
    assert str(e.value) == "TransportNetwork.from_gtfs() takes 1 positional arguments but 2 were given"
    assert TransportNetwork.from_gtfs(paths=()).stop_count == 0


# --- Calendars, interpolation and quarantine ------------------------------------------------------------------

def test_calendar_dates_alone_define_services(write):
    dates = "service_id,date,exception_type\nWK,20240105,1\nWK,20240106,2\nWK,20240106,1\n"
    network, _ = build([write(feed(calendar=None, calendar_dates=dates))])
    assert network.trip_count == 3


def test_interpolation_and_quarantine_are_reported(write):
    times = (
        TIMES
        # Interpolated: 08:03:00 and 08:06:00 between the timed ends.
        + "T1,,08:00:00,A,1\nT1,,,B,2\nT1,,,9,3\nT1,08:09:00,,C,4\n"
        # Quarantined: the last stop time is blank.
        + "T2,09:00:00,09:00:00,A,1\nT2,,,B,2\n"
        # Interpolated, then quarantined: the times go backwards across the gap.
        + "T3,10:00:00,10:30:00,B,1\nT3,,,C,2\nT3,10:10:00,10:10:00,A,3\n"
        # Quarantined: no stop times at all.
        # Kept, not interpolated: arrivals only.
        + "T5,11:00:00,,A,1\nT5,11:05:00,,B,2\n"
    )
    trips = BASE["trips.txt"] + "R1,WK,T4\nR1,WK,T5\n"
    network, caught = build([write(feed(stop_times=times, trips=trips))])
    assert caught == [
        "quarantined 3 trip(s) with data-quality problems; routing excludes them",
        "interpolated blank stop times on 2 trip(s)",
    ]
    assert network.trip_count == 2
    assert sorted(network.trip_ids) == ["T1", "T5"]
    assert len(network.trip_ids) == network.trip_count
    # A single quarantined trip is reported too.
    one = TIMES + "T1,08:00:00,08:00:00,A,1\nT1,08:10:00,,B,2\nT2,09:00:00,09:00:00,A,1\nT2,,,B,2\n"
    one += "T3,10:00:00,10:00:00,B,1\nT3,10:10:00,,A,2\n"
    network, caught = build([write(feed(stop_times=one))])
    assert caught == ["quarantined 1 trip(s) with data-quality problems; routing excludes them"]
    assert sorted(network.trip_ids) == ["T1", "T3"]


def test_warnings_can_fail_the_build(tmp_path):
    path = write_folder(tmp_path, feed(stop_times=TIMES + "T1,08:00:00,08:00:00,A,1\nT1,,,B,2\n"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"^quarantined 3 trip\(s\)"):
            TransportNetwork.from_gtfs([path])


def test_stop_times_are_ordered_by_stop_sequence(tmp_path):
    # T1's rows come out of order; sorted by stop_sequence it matches T2 and both share one pattern. Equal
    # sequence numbers keep the file order (T3 visits C, then B).
    times = (
        TIMES
        + "T1,08:20:00,08:20:00,C,30\nT1,08:00:00,08:00:00,A,5\nT1,08:10:00,08:10:00,B,20\n"
        + "T2,09:00:00,09:00:00,A,1\nT2,09:10:00,09:10:00,B,2\nT2,09:20:00,09:20:00,C,3\n"
        + "T3,10:00:00,10:00:00,C,7\nT3,10:10:00,10:10:00,B,7\n"
    )
    network, caught = build([write_folder(tmp_path, feed(stop_times=times))])
    assert caught == []
    assert network.trip_count == 3
    assert network.pattern_count == 2


# --- Properties and the bundled feeds ------------------------------------------------------------------------

def test_property_docstrings():
    doc = {name: getattr(TransportNetwork, name).__doc__ for name in
           ["stop_count", "pattern_count", "trip_count", "transfer_count", "stops", "trip_ids", "trips", "routes"]}
    assert doc["stop_count"] == "Number of stops in the network."
    assert doc["pattern_count"] == "Number of stop-sequence patterns in the network."
    assert doc["trip_count"] == "Number of trips in the network."
    assert doc["transfer_count"] == "Number of installed stop-to-stop transfers."
    assert doc["stops"] == (
        "The network's stops as `(stop_id, latitude, longitude)` tuples,\n"
        "with identifiers in their public form (feed-qualified when several\n"
        "feeds are merged) and coordinates `None` where the feed has none."
    )
    assert doc["trip_ids"] == "The public identifiers of the network's routable trips."
    assert doc["trips"] == "The network's routable trips as `(trip_id, route_id)` tuples,\nwith identifiers in their public form."
    assert doc["routes"] == (
        "The network's routes as `(route_id, agency_id, route_type)`\n"
        "tuples, with identifiers in their public form (feed-qualified\n"
        "when several feeds are merged) and the GTFS route_type as its\n"
        "numeric code. A route without an explicit agency in a\n"
        "single-agency feed carries that feed's one agency."
    )
    assert TransportNetwork.from_gtfs.__text_signature__ == "(paths)"


def test_bundled_porto_alegre_feeds():
    bus, caught = build([str(DATA / "poa_eptc.zip")])
    # Its routes.txt has route_text_color 0, which needs the repair; most intermediate times are blank.
    assert caught == ["interpolated blank stop times on 2374 trip(s)"]
    assert (bus.stop_count, len(bus.routes), bus.trip_count, bus.pattern_count) == (3986, 115, 2374, 201)
    assert all(agency == "EPTC" and route_type == 3 for _, agency, route_type in bus.routes)

    both, caught = build([str(DATA / "poa_eptc.zip"), str(DATA / "poa_trensurb.zip")])
    assert caught == ["interpolated blank stop times on 2374 trip(s)"]
    assert (both.stop_count, len(both.routes), both.trip_count, both.pattern_count) == (4010, 117, 3622, 229)
    assert both.routes[-2:] == [("1:LINHA1", "1:TRENS", 2), ("1:LINHAAERO", "1:TRENS", 2)]
    assert both.stops[-1][0].startswith("1:")
    assert len(set(both.trip_ids)) == both.trip_count
