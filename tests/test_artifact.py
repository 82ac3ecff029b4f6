"""Saving and loading a network: loaded networks (owned and mapped) answer like the saved one, the file's layout,
the header, checksum and policy messages, the staged writer's failure behaviour, and damaged files that raise
ValueError, never crash."""
import argparse
import csv
import errno
import io
import math
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import warnings
import zipfile
import zlib
from pathlib import Path

import numpy as np
import pytest

import fares_poa
import feeds
from _pelmor import TransportNetwork

import test_mcultra as mu
import test_mctbtr_transfers as mt
import test_streets as ts

POA = Path(__file__).resolve().parent / "data" / "poa"
MONDAY = "2024-03-04"
HEADER = 67


def is_panic(e):
    return type(e).__name__ == "PanicException" and not isinstance(e, Exception)


def directory(data):
    """(payload offset, length, crc), (street offset, length, crc) of an artifact's bytes."""
    n = struct.unpack_from("<H", data, 12)[0]
    e1 = struct.unpack_from("<HQQI", data, 18 + n)
    e2 = struct.unpack_from("<HQQI", data, 40 + n)
    return e1[1:], e2[1:]


def with_crcs(data):
    """The bytes with both directory checksums recomputed (crafted damage that passes the CRC)."""
    data = bytearray(data)
    (o1, l1, _), (o2, l2, _) = directory(data)
    struct.pack_into("<I", data, 18 + 5 + 18, zlib.crc32(data[o1:o1 + l1]))
    struct.pack_into("<I", data, 40 + 5 + 18, zlib.crc32(data[o2:o2 + l2]) if l2 else 0)
    return bytes(data)


def saved_bytes(tmp_path, net):
    p = tmp_path / "a.pelmor"
    net.save(str(p))
    return p.read_bytes()


def load_bytes(tmp_path, data, **kw):
    p = tmp_path / "x.pelmor"
    p.write_bytes(data)
    return TransportNetwork.load(str(p), **kw)


def random_network(tmp_path, seed, tbtr=True):
    rng = random.Random(seed)
    model = feeds.random_model(seed, n_stops=12, n_routes=6, trips_per_route=8)
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / f"g{seed}", model.tables())])
    net.set_transfers(model.footpath_rows())
    rows = []
    for t in model.trips:
        d = [0.0]
        for _ in t.stops[1:]:
            d.append(d[-1] + rng.randint(1, 8000) / 4)
        rows.append((t.id, d, rng.choice(["crow_fly", "shape_dist"])))
    net.set_trip_distances(rows)
    if tbtr:
        net.compute_tbtr_transfers(MONDAY)
    return model, net


def properties(net):
    return (net.stop_count, net.pattern_count, net.trip_count, net.transfer_count, net.stops, net.routes,
            sorted(net.trips), sorted(net.trip_ids), net.distance_provenance_counts, net.has_tbtr_transfers,
            net.tbtr_transfer_count, net.ultra_shortcut_count, net.mcultra_window, net._mcultra_factor)


def same_columns(a, b):
    assert list(a) == list(b)
    for k in a:
        np.testing.assert_array_equal(a[k], b[k])


def stop_answers(net, model):
    stops = [s for s, _, _ in net.stops]
    factors = [(t, 40.0 + i) for i, t in enumerate(sorted(net.trip_ids))]
    out = [net.travel_time_matrix(stops, MONDAY, "07:00:00", router=r).tolist() for r in ("raptor", "tbtr")]
    out += [net.route_between_stops(a, b, MONDAY, "06:30:00", window=3600) for a in stops[:4] for b in stops[-4:]]
    out.append(net.travel_times_from_stop(stops[0], MONDAY, "08:00:00"))
    costs = [net.travel_cost_matrix(stops, MONDAY, "07:00:00", factors, router=r) for r in ("raptor", "tbtr")]
    return out, costs


def loads(path):
    return [TransportNetwork.load(path), TransportNetwork.load(path, mmap="auto"),
            TransportNetwork.load(path, mmap="require", verify=True)]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_loaded_networks_answer_like_the_saved_one_and_save_the_same_bytes(tmp_path, seed):
    model, net = random_network(tmp_path, seed)
    a = str(tmp_path / "a.pelmor")
    net.save(a)
    want, want_costs = stop_answers(net, model)
    for i, loaded in enumerate(loads(a)):
        assert properties(loaded) == properties(net)
        got, got_costs = stop_answers(loaded, model)
        assert got == want
        for x, y in zip(got_costs, want_costs):
            same_columns(x, y)
        loaded.save(str(tmp_path / f"b{i}.pelmor"))
        assert (tmp_path / f"b{i}.pelmor").read_bytes() == Path(a).read_bytes()


def test_untimed_stops_with_and_without_a_distance_round_trip(tmp_path):
    """Stop times of one trip in several encoded lengths: no times at the stops between the timed ones, a distance
    at some of them only."""
    stops = {s: (0.0, 0.01 * i) for i, s in enumerate("ABCDE")}
    tables = ts.gtfs(stops, [("T", [("A", "08:00:00"), ("B", ""), ("C", ""), ("D", ""), ("E", "08:30:00")])])
    for row, distance in zip(tables["stop_times.txt"], ["0", "", "500", "", "1000"]):
        row["shape_dist_traveled"] = distance
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "g", tables)])
    p = str(tmp_path / "a.pelmor")
    net.save(p)
    for i, loaded in enumerate(loads(p)):
        assert properties(loaded) == properties(net)
        loaded.save(str(tmp_path / f"b{i}.pelmor"))
        assert (tmp_path / f"b{i}.pelmor").read_bytes() == Path(p).read_bytes()


def test_file_without_streets_ends_at_the_payload(tmp_path):
    _, net = random_network(tmp_path, 4, tbtr=False)
    data = saved_bytes(tmp_path, net)
    assert data[:8] == b"RAZIDADE" and struct.unpack_from("<IH", data, 8) == (10, 5) and data[14:19] == b"0.5.0"
    (o1, l1, c1), (o2, l2, c2) = directory(data)
    assert (o1, len(data)) == (HEADER, HEADER + l1) and c1 == zlib.crc32(data[o1:o1 + l1])
    assert (o2, l2, c2) == (HEADER + l1, 0, 0)
    # The optional tail: streets, both shortcut sets, windows, factor, hierarchy and both cached sets absent.
    assert data[-8:] == bytes(8)
    loaded = TransportNetwork.load(str(tmp_path / "a.pelmor"), mmap="require")
    assert (loaded.mapped, loaded._streets_bytes_read) == (False, 0)


# ---- Streets -------------------------------------------------------------------------------------------------

@pytest.fixture
def line_file(tmp_path):
    net = ts.build(tmp_path, ts.LINE_STOPS, [("T", [("A", "08:00:00"), ("B", "08:10:00")])])
    net.set_street_network(**ts.LINE)
    p = tmp_path / "line.pelmor"
    net.save(str(p))
    return net, p


def test_street_section_layout_and_the_policy_table(line_file):
    net, p = line_file
    data = p.read_bytes()
    (o1, l1, _), (o2, l2, c2) = directory(data)
    assert o2 == 65536 and len(data) == o2 + l2 and c2 == zlib.crc32(data[o2:])
    assert data[o1 + l1:o2] == bytes(o2 - o1 - l1)
    # vertex count 4: five u32 adjacency offsets, then 4 zero bytes before the half-edge targets.
    assert struct.unpack_from("<5I", data, o2) == (0, 1, 3, 5, 6) and data[o2 + 20:o2 + 24] == bytes(4)
    path = str(p)
    for kw, mapped, read in [({}, False, l2), (dict(verify=False), False, l2), (dict(mmap="auto"), True, 0),
                             (dict(mmap="auto", verify=True), True, l2), (dict(mmap="require"), True, 0)]:
        loaded = TransportNetwork.load(path, **kw)
        assert (loaded.mapped, loaded._streets_bytes_read) == (mapped, read), kw
        for lat, lon in [(0.0, 0.0004), (0.0001, 0.0021)]:
            assert loaded.access_stops(lat, lon) == net.access_stops(lat, lon)
        assert (loaded.route_between_coordinates((0.0, 0.0), (0.0, 0.0029), MONDAY, "07:59:00")
                == net.route_between_coordinates((0.0, 0.0), (0.0, 0.0029), MONDAY, "07:59:00"))
    assert net.mapped is False and net._streets_bytes_read == 0


@pytest.mark.parametrize("past", [0, 1])
def test_a_payload_ending_on_a_boundary_has_the_street_section_right_after_it(tmp_path, past):
    """The trip id is the one text the payload holds once: lengthened so that the payload ends exactly on 65536,
    or one byte past it."""
    def saved(trip_id):
        folder = tmp_path / str(len(trip_id))
        net = ts.build(folder, ts.LINE_STOPS, [(trip_id, [("A", "08:00:00"), ("B", "08:10:00")])])
        net.set_street_network(**ts.LINE)
        net.save(str(folder / "a.pelmor"))
        return net, str(folder / "a.pelmor")
    _, p = saved("T")
    (o1, l1, _), _ = directory(Path(p).read_bytes())
    net, p = saved("T" * (65536 - o1 - l1 + 1 + past))
    data = Path(p).read_bytes()
    (o1, l1, _), (o2, l2, _) = directory(data)
    assert (o1 + l1, o2, len(data)) == (65536 + past, 65536 * (1 + past), o2 + l2)
    assert data[o1 + l1:o2] == bytes(o2 - o1 - l1)
    for loaded in loads(p):
        assert loaded.access_stops(0.0, 0.0004) == net.access_stops(0.0, 0.0004)


def test_a_mapped_network_keeps_the_old_bytes_after_a_save_over_its_file(tmp_path, line_file):
    net, p = line_file
    mapped = TransportNetwork.load(str(p), mmap="require")
    other = ts.build(tmp_path / "o", {"X": (1.0, 1.0), "Y": (1.0, 1.001)})
    other.save(str(p))
    assert mapped.access_stops(0.0, 0.0004) == net.access_stops(0.0, 0.0004)
    assert [s for s, _, _ in TransportNetwork.load(str(p)).stops] == ["X", "Y"]




CHURNED_LOADS = """
import random, sys, threading, time
from _pelmor import TransportNetwork

path, seconds = sys.argv[1], float(sys.argv[2])
with open(path, "rb") as f:
    data = f.read()
points = [(0.0, 0.0004), (0.0001, 0.0021)]
want = [TransportNetwork.load(path).access_stops(*p) for p in points]


def churn(stop, rng):
    # In place, never by rename: cut to a random length or scribble over a random range, then write it whole.
    with open(path, "r+b", buffering=0) as f:
        while not stop.is_set():
            if rng.random() < 0.5:
                f.truncate(rng.randrange(len(data)))
            else:
                at = rng.randrange(len(data))
                f.seek(at)
                f.write(rng.randbytes(min(1 << 16, len(data) - at)))
            f.seek(0)
            f.write(data)
            f.truncate(len(data))


loaded = mapped = errors = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    stop = threading.Event()
    churner = threading.Thread(target=churn, args=(stop, random.Random(loaded + errors)))
    churner.start()
    batch = []
    try:
        for _ in range(4):
            for mmap, verify in (("auto", None), ("require", True)):
                try:
                    batch.append(TransportNetwork.load(path, mmap=mmap, verify=verify))
                except ValueError:
                    errors += 1
    finally:
        stop.set()
        churner.join()
    # The file is whole again: the networks loaded meanwhile read their streets as they were saved.
    for net in batch:
        assert net.has_walking_hierarchy and [net.access_stops(*p) for p in points] == want
    loaded += len(batch)
    mapped += sum(net.mapped for net in batch)
print(loaded, mapped, errors)
"""


def test_loads_of_a_file_changed_in_place_meanwhile_fail_or_answer_never_crash(hierarchy_file):
    """A file cut or rewritten in place (here by a thread beside the loads) while a mapped load runs: the load reads
    the header, the payload and (verify=True) the street section with read calls, never through the mapping, so
    the change shows as ValueError or an intact network, never as a bus error. A long leg geometry makes the
    payload big enough for the change to land inside a load."""
    net, p = hierarchy_file
    n = 50000
    net.set_leg_geometries([(np.linspace(0.0, 0.003, n), np.zeros(n), np.linspace(0.0, 300.0, n))],
                           [("T", 0, [0.0, 300.0])])
    net.save(str(p))
    out = subprocess.run([sys.executable, "-c", CHURNED_LOADS, str(p), "1.5"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    loaded, mapped, errors = map(int, out.stdout.split())
    assert mapped == loaded > 0 and errors > 0, out.stdout

def load_through_fifo(path, data, trailing_open=False, **kw):
    """Loads `data` written into a FIFO at `path` by another thread; `trailing_open`: the writer keeps its end
    open after the artifact, as a producer that has more to say might. Returns the network, or raises what the load
    raises, and whether the writer had to give up waiting (the load blocked until the pipe ended)."""
    os.mkfifo(path)
    loaded, gave_up = threading.Event(), []

    def write():
        try:
            with open(path, "wb") as f:
                f.write(data)
                f.flush()
                if trailing_open:
                    gave_up.append(not loaded.wait(60))
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        return TransportNetwork.load(str(path), **kw), gave_up
    finally:
        loaded.set()
        # What the load left unread is drained until the writer closes its end. A load that refused the path never
        # opened the FIFO: a writer not yet in its open found no reader and waited there for good, so open it again
        # until the writer is done.
        while writer.is_alive():
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            try:
                while os.read(fd, 1 << 16):
                    pass
            finally:
                os.close(fd)
            writer.join(0.05)


@pytest.mark.parametrize("kw, trailing_open", [({}, False), (dict(mmap="auto"), False), ({}, True)])
def test_an_artifact_streamed_through_a_pipe_loads_owned(tmp_path, line_file, kw, trailing_open):
    """A pipe cannot be mapped ("auto" reads it instead) and has no size: the file is read until its sections are
    in, more than the first read buffer here, and not until the writer closes its end."""
    net, p = line_file
    data = p.read_bytes()
    assert len(data) > 1 << 16
    loaded, gave_up = load_through_fifo(tmp_path / "pipe", data, trailing_open, **kw)
    assert gave_up == ([False] if trailing_open else [])
    assert (loaded.mapped, loaded._streets_bytes_read) == (False, directory(data)[1][1])
    assert (loaded.route_between_coordinates((0.0, 0.0), (0.0, 0.0029), MONDAY, "07:59:00")
            == net.route_between_coordinates((0.0, 0.0), (0.0, 0.0029), MONDAY, "07:59:00"))
    with pytest.raises(ValueError) as e:
        load_through_fifo(tmp_path / "pipe2", data, mmap="require")
    assert str(e.value) == (f"'{tmp_path / 'pipe2'}' cannot be memory-mapped (No such device) and mmap='require' "
                            "forbids the owned fallback")



def test_a_pipe_is_refused_for_mapping_without_being_opened(tmp_path):
    """Opening a pipe waits for a writer, and closing it again cuts that writer off: the owned read that follows
    under mmap="auto" would then wait for a writer that gave up. What cannot be mapped is told from the path."""
    path = tmp_path / "pipe"
    os.mkfifo(path)
    script = textwrap.dedent(f"""
        from _pelmor import TransportNetwork
        try:
            TransportNetwork.load({str(path)!r}, mmap="require")
        except ValueError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout == (f"'{path}' cannot be memory-mapped (No such device) and mmap='require' forbids the owned "
                          "fallback\n"), out.stderr

ENDLESS_DEVICE = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))  # a runaway read fails here, not on the machine
from _pelmor import TransportNetwork
for mmap in ("off", "auto", "require"):
    try:
        TransportNetwork.load("/dev/zero", mmap=mmap)
    except BaseException as e:
        print(type(e).__name__, e)
"""


def test_an_endless_device_is_refused_by_its_first_bytes():
    out = subprocess.run([sys.executable, "-c", ENDLESS_DEVICE], capture_output=True, text=True, timeout=120)
    assert out.stdout.splitlines() == [
        "ValueError '/dev/zero' is not a pelmor network artifact",
        "ValueError '/dev/zero' is not a pelmor network artifact",
        "ValueError '/dev/zero' cannot be memory-mapped (No such device) and mmap='require' forbids the owned "
        "fallback"], out.stderr


def street_arrays(data):
    """{array id: (file offset, count)} from the descriptors, which end the payload's streets record."""
    (o1, l1, _), (o2, _, _) = directory(data)
    payload = data[o1:o1 + l1]
    # The descriptors are the only run of 13 consecutive (id, kind, count, offset) records with ids 0 .. 12.
    for start in range(len(payload) - 13 * 24):
        rows = [struct.unpack_from("<IIQQ", payload, start + 24 * i) for i in range(13)]
        if [r[0] for r in rows] == list(range(13)) and rows[0][3] == 0:
            return {r[0]: (o2 + r[3], r[2]) for r in rows}, o1 + start
    raise AssertionError("no descriptors")


def test_flipped_street_bytes_and_crafted_sections(tmp_path, line_file):
    net, p = line_file
    data = p.read_bytes()
    arrays, _ = street_arrays(data)
    lon_at = arrays[7][0]
    flipped = bytearray(data)
    flipped[lon_at] ^= 1  # a longitude: no later check can see it
    flipped = bytes(flipped)
    corrupted = f"'{tmp_path / 'x.pelmor'}' is corrupted ({{}}); rebuild the network from its inputs and save it again"
    with pytest.raises(ValueError) as e:
        load_bytes(tmp_path, flipped)
    assert str(e.value) == corrupted.format("checksum mismatch")
    with pytest.raises(ValueError, match="checksum mismatch"):
        load_bytes(tmp_path, flipped, mmap="auto", verify=True)
    for kw in [dict(verify=False), dict(mmap="auto")]:
        assert load_bytes(tmp_path, flipped, **kw).stop_count == 4

    def patched(array, index, fmt, value):
        b = bytearray(data)
        struct.pack_into(fmt, b, arrays[array][0] + index * struct.calcsize(fmt), value)
        return with_crcs(b)

    for damage, reason in [(patched(2, 0, "<d", float("nan")), "street adjacency rows"),
                           (patched(2, 0, "<d", 100.00000000000001), "street adjacency rows"),
                           (patched(1, 0, "<I", 7), "street graph references"),
                           (patched(0, 1, "<I", 0), "street adjacency rows"),
                           (patched(11, 1, "<I", 4294967295), "street index payloads"),
                           (patched(9, 1, "<f", -1.0), "street costs")]:
        with pytest.raises(ValueError) as e:
            load_bytes(tmp_path, damage)
        assert str(e.value) == corrupted.format(reason)
    # Mapped with the default verify the contents are not checked: queries meet the damage and stop.
    for damage in [patched(1, 0, "<I", 4294967295), patched(0, 1, "<I", 4000000000),
                   patched(2, 0, "<d", -50.0), patched(2, 1, "<d", -50.0)]:
        loaded = load_bytes(tmp_path, damage, mmap="require")
        with pytest.raises(BaseException) as e:
            loaded.access_stops(0.0, 0.0002)
            loaded.access_stops(0.0, 0.0012)
        assert is_panic(e.value)


def test_crafted_descriptors_and_links(tmp_path, line_file):
    _, p = line_file
    data = p.read_bytes()
    _, at = street_arrays(data)
    corrupted = "'{}' is corrupted ({}); rebuild the network from its inputs and save it again"

    def patched(offset, fmt, value):
        b = bytearray(data)
        struct.pack_into(fmt, b, offset, value)
        return with_crcs(b)

    vertex_count_at = at - 8 - 3 * 32 - 8 - 4  # u32 before the links list (3 links of 32 bytes) and its count
    assert struct.unpack_from("<I", data, vertex_count_at)[0] == 4
    cases = [
        (patched(vertex_count_at, "<I", 4294967295), "street array consistency"),
        (patched(at + 24 * 3 + 16, "<Q", 64 + 4), "street array bounds"),  # an offset 4 past its place
        (patched(at + 24 * 3 + 4, "<I", 1), "street descriptor table shape"),
        (patched(at - 8 - 32 * 3 + 8, "<d", 1.5), "street link records"),  # the first link's fraction
        (patched(40 + 5 + 10, "<Q", 0), "missing street section"),  # streets saved, the section emptied
    ]
    for kw in [{}, dict(mmap="require")]:
        for damage, reason in cases:
            with pytest.raises(ValueError) as e:
                load_bytes(tmp_path, damage, **kw)
            assert str(e.value) == corrupted.format(tmp_path / "x.pelmor", reason)
    with pytest.raises(ValueError, match=r"^invalid value: integer `4`, expected variant index 0 <= i < 4$"):
        load_bytes(tmp_path, patched(at + 4, "<I", 4))
    # A street section 8 bytes further on, the file grown by 8: alignment, not bounds.
    b = bytearray(data) + bytes(8)
    struct.pack_into("<Q", b, 40 + 5 + 2, directory(data)[1][0] + 8)
    with pytest.raises(ValueError, match=r"\(street section alignment\)"):
        load_bytes(tmp_path, bytes(b))


# ---- Header, checksum and policy messages ---------------------------------------------------------------------

@pytest.fixture
def small(tmp_path):
    _, net = random_network(tmp_path, 5, tbtr=False)
    p = tmp_path / "s.pelmor"
    net.save(str(p))
    return p.read_bytes()


def header_cases(data):
    def put(offset, fmt, value, base=data):
        b = bytearray(base)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)
    (o1, l1, _), _ = directory(data)
    return [
        (b"", "truncated header"), (b"RAZI", "truncated header"), (b"XXXXXXX", "truncated header"),
        (b"RAZIDADE", "truncated header"), (data[:13], "truncated header"), (data[:18], "truncated header"),
        (data[:60], "truncated header"), (put(12, "<H", 60000)[:100], "truncated header"),
        # The version text, then the section count, must be whole before anything else is judged.
        (put(8, "<I", 9)[:18], "truncated header"), (put(19, "<I", 3)[:22], "truncated header"),
        (b"RAZIDAD!" + data[8:], "not"),
        (put(8, "<I", 9), "format 9 (written by pelmor 0.5.0)"),
        (put(14, "<B", 0xFF, put(8, "<I", 11)), "format 11 (written by pelmor \ufffd.5.0)"),
        (put(19, "<I", 3), "section directory shape"), (put(19, "<I", 1), "section directory shape"),
        (put(40 + 5, "<H", 1, put(18 + 5, "<H", 2)), "section directory shape"),
        (data[:HEADER], "section bounds"),  # the directory whole, its last field ending the file
        (put(18 + 5 + 2, "<Q", 66), "section bounds"),
        (put(18 + 5 + 10, "<Q", 2 ** 64 - 1), "section bounds"),  # offset + length wraps past 2^64
        (put(18 + 5 + 10, "<Q", l1 + 1), "section bounds"),
        (put(40 + 5 + 10, "<Q", 1), "section bounds"),
        (put(40 + 5 + 10, "<Q", 2 ** 64 - 1), "section bounds"),
        (data[:-1], "section bounds"),
        (put(o1 + 3, "<B", data[o1 + 3] ^ 0x10), "checksum mismatch"),
    ]


def test_header_and_checksum_messages_under_every_policy(tmp_path, small):
    path = tmp_path / "x.pelmor"
    for data, reason in header_cases(small):
        for kw in [{}, dict(mmap="auto"), dict(mmap="require"), dict(verify=False)]:
            with pytest.raises(ValueError) as e:
                load_bytes(tmp_path, data, **kw)
            if reason == "not":
                assert str(e.value) == f"'{path}' is not a pelmor network artifact"
            elif reason.startswith("format"):
                assert str(e.value) == (f"'{path}' uses artifact format {reason[7:]}, which this pelmor (0.5.0) "
                                        "cannot read; rebuild the network from its inputs and save it again")
            else:
                assert str(e.value) == (f"'{path}' is corrupted ({reason}); rebuild the network from its inputs "
                                        "and save it again"), (data[:30], kw)
    # Trailing bytes are never read; an empty street section may sit after a gap.
    assert load_bytes(tmp_path, small + b"junk").stop_count == 12
    b = bytearray(small) + bytes(3)
    struct.pack_into("<Q", b, 40 + 5 + 2, len(small) + 3)
    assert load_bytes(tmp_path, bytes(b), mmap="require").stop_count == 12


@pytest.mark.parametrize("payload_tail, message", [
    (b"", "io error: unexpected end of file"),
])
def test_payload_decoder_texts_reach_the_caller_unwrapped(tmp_path, small, payload_tail, message):
    (o1, l1, _), _ = directory(small)
    cases = [(small[o1:o1 + 20] + b"\xff" * 0, "io error: unexpected end of file"),
             (struct.pack("<Q", 1) + struct.pack("<H", 0) + b"\x02", "tag for enum is not valid, found 2"),
             (struct.pack("<QHBQ", 1, 0, 0, 50) + b"abc", "io error: "),
             (struct.pack("<QHBQ", 1, 0, 0, 4) + b"abc", "io error: "),  # one byte short
             (struct.pack("<QHBQ", 1, 0, 0, 2) + b"\xc3(", "string is not valid utf8: invalid utf-8 sequence of 1 "
                                                             "bytes from index 0"),
             (struct.pack("<QHBQ", 1, 0, 0, 2) + b"a\xe2", "string is not valid utf8: incomplete utf-8 byte "
                                                           "sequence from index 1")]
    for payload, want in cases:
        b = bytearray(small[:HEADER]) + payload
        struct.pack_into("<QI", b, 18 + 5 + 10, len(payload), zlib.crc32(payload))
        struct.pack_into("<QQI", b, 40 + 5 + 2, len(b), 0, 0)
        with pytest.raises(ValueError) as e:
            load_bytes(tmp_path, bytes(b))
        assert str(e.value) == want


def test_argument_and_policy_errors(tmp_path, small, line_file, monkeypatch):
    p = tmp_path / "x.pelmor"
    p.write_bytes(small)
    for kw, error, text in [
        (dict(mmap="on"), ValueError, "mmap must be 'off', 'auto', or 'require', not 'on'"),
        (dict(mmap="Auto"), ValueError, "mmap must be 'off', 'auto', or 'require', not 'Auto'"),
        (dict(mmap=None), TypeError, "argument 'mmap'"),
        (dict(mmap="on", verify=1), TypeError, "argument 'verify'"),
    ]:
        with pytest.raises(error) as e:
            TransportNetwork.load(str(p), **kw)
        assert str(e.value).startswith(text)
    with pytest.raises(TypeError, match="argument 'path'"):
        TransportNetwork.load(p)
    with pytest.raises(TypeError, match="argument 'path'"):
        TransportNetwork.load(str(p)).save(p)
    missing = str(tmp_path / "missing.pelmor")
    for kw in [{}, dict(mmap="auto")]:
        with pytest.raises(ValueError, match="^No such file or directory$"):
            TransportNetwork.load(missing, **kw)
    with pytest.raises(ValueError, match=r"^'.*missing.pelmor' cannot be memory-mapped \(No such file or directory\) "
                                         r"and mmap='require' forbids the owned fallback$"):
        TransportNetwork.load(missing, mmap="require")
    monkeypatch.setenv("PELMOR_DISABLE_MMAP", "1")
    with pytest.raises(ValueError, match=r"\(disabled by PELMOR_DISABLE_MMAP\)"):
        TransportNetwork.load(str(p), mmap="require")
    assert TransportNetwork.load(str(p), mmap="auto").stop_count == 12
    # "auto" falls back to an owned load, which reads (and checks) the whole street section.
    streets = TransportNetwork.load(str(line_file[1]), mmap="auto")
    assert (streets.mapped, streets._streets_bytes_read) == (False, directory(line_file[1].read_bytes())[1][1])
    for allowed in ["0", ""]:
        monkeypatch.setenv("PELMOR_DISABLE_MMAP", allowed)
        assert TransportNetwork.load(str(p), mmap="require").stop_count == 12


def test_a_path_with_nul_is_refused_and_touches_nothing(tmp_path, small):
    net = load_bytes(tmp_path, small)
    os.chdir(tmp_path)
    for call in [lambda: net.save("x\0y"), lambda: TransportNetwork.load("x\0y"),
                 lambda: TransportNetwork.load("x.pelmor\0y", mmap="require")]:
        with pytest.raises(ValueError, match="Invalid argument"):
            call()
    assert sorted(os.listdir(tmp_path)) == ["g5", "s.pelmor", "x.pelmor"]
    assert (tmp_path / "x.pelmor").read_bytes() == small


# ---- The writer ---------------------------------------------------------------------------------------------

def test_save_keeps_the_destination_mode_and_fails_cleanly_into_a_missing_folder(tmp_path, small):
    net = load_bytes(tmp_path, small)
    dest = tmp_path / "x.pelmor"
    for mode in [0o640, 0o1604]:  # the sticky bit is the destination's too
        os.chmod(dest, mode)
        net.save(str(dest))
        assert (dest.stat().st_mode & 0o7777, dest.read_bytes()) == (mode, small)
    with pytest.raises(ValueError, match="^No such file or directory$"):
        net.save(str(tmp_path / "nope" / "a.pelmor"))
    assert not (tmp_path / "nope").exists()
    assert not [n for n in os.listdir(tmp_path) if ".tmp-" in n]


def run_python(code, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_staging_names_are_never_reused_or_removed_when_taken(tmp_path, small):
    (tmp_path / "src.pelmor").write_bytes(small)
    out = run_python("""
        import os
        from _pelmor import TransportNetwork
        net = TransportNetwork.load("src.pelmor")
        os.mkdir(f"a.pelmor.tmp-{os.getpid()}-0")
        with open(f"a.pelmor.tmp-{os.getpid()}-1", "w") as f:
            f.write("mine")
        for _ in range(2):
            try:
                net.save("a.pelmor")
            except ValueError as e:
                print(e)
        net.save("a.pelmor")
        print(sorted(os.listdir(".")), open(f"a.pelmor.tmp-{os.getpid()}-1").read())
    """, tmp_path)
    lines = out.splitlines()
    assert lines[:2] == ["File exists", "File exists"]
    assert "a.pelmor" in lines[2] and lines[2].endswith(" mine")
    assert (tmp_path / "a.pelmor").read_bytes() == small


def test_a_failed_write_leaves_the_old_file_and_no_staging_file(tmp_path, small, line_file):
    """The file-size limit stops a save over an older artifact at its first byte, half way, and at its very last
    byte (a short final write taken as done would rename a truncated file into place)."""
    _, src = line_file
    new = src.read_bytes()
    (tmp_path / "a.pelmor").write_bytes(small)
    (tmp_path / "old.pelmor").write_bytes(small)
    before = sorted(os.listdir(tmp_path))
    limits = [0, len(new) // 2, len(new) - 1]
    out = run_python(f"""
        import os, resource, signal
        from _pelmor import TransportNetwork
        net = TransportNetwork.load({str(src)!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        for limit in {limits}:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            try:
                net.save("a.pelmor")
                print("saved")
            except Exception as e:
                print(type(e).__name__, e)
            old = open("a.pelmor", "rb").read() == open("old.pelmor", "rb").read()
            print(old, sorted(os.listdir(".")) == {before!r})
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        net.save("a.pelmor")
    """, tmp_path)
    assert out.splitlines() == [f"ValueError {os.strerror(errno.EFBIG)}", "True True"] * len(limits)
    # Without the limit the same network saves, the new bytes in place.
    assert (tmp_path / "a.pelmor").read_bytes() == new
    assert sorted(os.listdir(tmp_path)) == before


# ---- Damage is always detected ----------------------------------------------------------------------------------

def test_every_flipped_byte_and_every_truncation_raises_value_error(tmp_path):
    model = feeds.random_model(9, n_stops=6, n_routes=2, trips_per_route=2)
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "g", model.tables())])
    net.set_transfers(model.footpath_rows())
    net.compute_tbtr_transfers(MONDAY)
    net.save(str(tmp_path / "t.pelmor"))
    small = (tmp_path / "t.pelmor").read_bytes()
    for i in range(len(small)):
        b = bytearray(small)
        b[i] ^= 0x41
        if 14 <= i < 19:  # the writer version text is shown, never compared
            assert load_bytes(tmp_path, bytes(b)).stop_count == 6
            continue
        with pytest.raises(ValueError):
            load_bytes(tmp_path, bytes(b))
    for n in range(len(small)):
        with pytest.raises(ValueError):
            load_bytes(tmp_path, small[:n], mmap="auto")


def test_random_crafted_payloads_with_valid_checksums_raise_value_error_or_load(tmp_path, small):
    """Damage that passes the CRC: the decoder and the record checks refuse it, or it loads and queries either
    answer or stop with the invariant exception."""
    rng = random.Random(7)
    (o1, l1, _), _ = directory(small)
    outcomes = set()
    for _ in range(600):
        b = bytearray(small)
        for _ in range(rng.randint(1, 3)):
            i = rng.randrange(o1, o1 + l1)
            b[i] = rng.randrange(256)
        try:
            net = load_bytes(tmp_path, with_crcs(b))
        except ValueError as e:
            outcomes.add(str(e).split(" (")[-1][:40])
            continue
        outcomes.add("loaded")
        stops = [s for s, _, _ in net.stops]
        try:
            net.travel_time_matrix(stops, MONDAY, "07:00:00", router="raptor")
        except ValueError:
            pass
        except BaseException as e:  # noqa: B036
            assert is_panic(e)
    assert "loaded" in outcomes and len(outcomes) > 3


def crafted_records_network(tmp_path):
    """Two trips with distinct stop coordinates, a footpath and leg geometries: each value below occurs once in the
    saved payload, so that a case can replace it in place."""
    stops = {"A": (12.345678, 0.0), "B": (0.0, 0.01), **{s: (0.0, 0.0) for s in "CDEFG"}}
    net = ts.build(tmp_path, stops, [("T", [("A", "08:00:00"), ("B", "08:10:00")])])
    net.set_transfers([("A", "F", 120, 150.0)])
    net.set_trip_distances([("T", [0.0, 987.5], "crow_fly")])
    net.set_leg_geometries([([0.0, 0.01], [0.0, 0.0], [0.0, 1000.0])], [("T", 0, [0.0, 987.5])])
    return net


def f64(x):
    return struct.pack("<d", x)


FOOTPATH = bytes.fromhex("05000000 78000000") + f64(150.0)


# Values the builders and installers refuse, written into a saved file with its checksums made valid again: each
# load refuses the file with the record's reason rather than answering from it.
@pytest.mark.parametrize("found, replaced, reason", [
    (FOOTPATH, bytes.fromhex("09000000 78000000") + f64(150.0), "footpath records"),  # a stop past the last
    (FOOTPATH, FOOTPATH[:8] + f64(math.nan), "footpath records"),
    (FOOTPATH, FOOTPATH[:8] + f64(-1.0), "footpath records"),
    (FOOTPATH, FOOTPATH[:8] + f64(math.inf), "footpath records"),
    (f64(12.345678), f64(math.nan), "feed records"),  # a stop's latitude
    (f64(987.5), f64(1e12), "leg geometry records"),  # a stop's measure far past its polyline's end
], ids=["footpath stop", "footpath NaN metres", "footpath negative metres", "footpath infinite metres",
        "stop latitude NaN", "leg position off its polyline"])
def test_crafted_records_with_valid_checksums_are_refused(tmp_path, found, replaced, reason):
    data = saved_bytes(tmp_path, crafted_records_network(tmp_path))
    o1, l1, _ = directory(data)[0]
    assert data.count(found, o1, o1 + l1) == 1
    at = data.index(found, o1, o1 + l1)
    crafted = with_crcs(data[:at] + replaced + data[at + len(found):])
    for kw in [{}, dict(mmap="auto", verify=False)]:
        with pytest.raises(ValueError, match=rf"\({reason}\)"):
            load_bytes(tmp_path, crafted, **kw)
    assert load_bytes(tmp_path, data).stop_count == 7


# ---- Porto Alegre ---------------------------------------------------------------------------------------------

POA_PATHS = [POA / "poa_eptc.zip", POA / "poa_trensurb.zip"]
POA_DAY = "2019-05-06"  # a Monday in both feeds' calendars


@pytest.fixture(scope="module")
def poa_streets():
    pytest.importorskip("osmium")
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from osm_streets import streets_from_osm
    stops = feeds.build_quietly(POA_PATHS).stops
    return stops, vars(streets_from_osm(POA / "poa_osm.pbf", stops))


@pytest.fixture(scope="module")
def poa_file(tmp_path_factory, poa_streets):
    net = feeds.build_quietly(POA_PATHS)
    stops, streets = poa_streets
    assert net.stops == stops
    net.set_street_network(**streets)
    net.set_trip_distances(feeds.crow_fly_distances(POA_PATHS, net.trip_ids))
    net.compute_tbtr_transfers(POA_DAY)
    p = tmp_path_factory.mktemp("poa") / "poa.pelmor"
    net.save(str(p))
    return net, str(p)


def outcome(f, *args):
    try:
        return f(*args)
    except ValueError as e:
        return str(e)


def poa_answers(net):
    rng = random.Random(11)
    at_stops = [(lat, lon) for _, lat, lon in net.stops if lat is not None]
    points = [(lat + rng.uniform(-0.003, 0.003), lon + rng.uniform(-0.003, 0.003))
              for lat, lon in rng.sample(at_stops, 6)]
    stops = [s for s, _, _ in rng.sample(net.stops, 40)]
    factors = [(t, 50.0) for t in net.trip_ids]
    out = [net.travel_time_matrix(stops, "2019-05-06", "07:00:00", router=r).tolist() for r in ("raptor", "tbtr")]
    out += [outcome(net.route_between_coordinates, a, b, "2019-05-06", "07:30:00") for a, b in zip(points, points[1:])]
    out += [outcome(net.access_stops, *p) for p in points]
    costs = [net.travel_cost_matrix_from_points(points, points[::-1], "2019-05-06", "07:00:00", factors, router=r)
             for r in ("raptor", "tbtr")]
    costs.append(net.travel_cost_matrix(stops, "2019-05-06", "07:00:00", factors))
    return out, costs


def test_porto_alegre_loads_answer_like_the_built_network(poa_file):
    net, path = poa_file
    want, want_costs = poa_answers(net)
    assert sum(isinstance(x, list) and len(x) > 0 for x in want[2:7]) >= 2  # journeys, not only refusals
    for loaded in loads(path):
        assert properties(loaded) == properties(net)
        got, got_costs = poa_answers(loaded)
        assert got == want
        for x, y in zip(got_costs, want_costs):
            same_columns(x, y)


# ---- The whole city with everything installed ---------------------------------------------------------------

UNREACHED = 4294967295
POA_TIME = "13:00:00"
MARKET, CAMPUS = (-30.0277, -51.2287), (-30.0586, -51.1735)


def poa_midday(folder, first=12 * 3600 + 40 * 60, last=13 * 3600 + 20 * 60):
    """Copies of both feeds with only the trips that leave their first stop between `first` and `last`: every stop
    and route of the city, and few enough trips to keep whole-day shortcut sets cheap."""
    paths = []
    for path in POA_PATHS:
        out = folder / path.name
        with zipfile.ZipFile(path) as z, zipfile.ZipFile(out, "w") as w:
            with z.open("stop_times.txt") as f:
                rows = list(csv.reader(io.TextIOWrapper(f, "utf-8-sig", newline="")))
            trip, departure = rows[0].index("trip_id"), rows[0].index("departure_time")
            starts = {}
            for r in rows[1:]:  # each trip's rows in stop order: the first is timed
                if r[trip] not in starts:
                    starts[r[trip]] = feeds.seconds_of(r[departure])
            text = io.StringIO()
            csv.writer(text).writerows([rows[0]] + [r for r in rows[1:] if first <= starts[r[trip]] <= last])
            w.writestr("stop_times.txt", text.getvalue())
            for name in z.namelist():
                if name not in ("stop_times.txt", "shapes.txt"):  # the import never reads shapes
                    w.writestr(name, z.read(name))
        paths.append(out)
    return paths


def poa_trip_lines(paths, net):
    """Straight lines through each trip's stops: set_trip_distances rows, and set_leg_geometries polylines and rows
    measured in the same metres."""
    coords = {s: (lat, lon) for s, lat, lon in net.stops}
    distances, polylines, trips = [], [], []
    for feed, path in enumerate(paths):
        calls = {}
        with zipfile.ZipFile(path) as z, z.open("stop_times.txt") as f:
            for r in csv.DictReader(io.TextIOWrapper(f, "utf-8-sig")):
                calls.setdefault(f"{feed}:{r['trip_id']}", []).append((int(r["stop_sequence"]),
                                                                        f"{feed}:{r['stop_id']}"))
        for trip, seq in calls.items():
            points = [coords[s] for _, s in sorted(seq)]
            metres = [0.0]
            for a, b in zip(points, points[1:]):
                metres.append(metres[-1] + feeds.haversine_m(*a, *b))
            distances.append((trip, metres, "crow_fly"))
            trips.append((trip, len(polylines), metres))
            polylines.append(([lon for _, lon in points], [lat for lat, _ in points], metres))
    return distances, polylines, trips


def poa_footpaths(net, limit=250.0):
    """Both directions between stops less than `limit` metres apart, at 1.2 m/s."""
    cells = {}
    for s, lat, lon in net.stops:
        cells.setdefault((round(lat * 200), round(lon * 200)), []).append((s, lat, lon))
    rows = []
    for (i, j), members in cells.items():
        near = [m for di in (-1, 0, 1) for dj in (-1, 0, 1) for m in cells.get((i + di, j + dj), [])]
        for a, alat, alon in members:
            for b, blat, blon in near:
                metres = feeds.haversine_m(alat, alon, blat, blon)
                if a != b and metres < limit:
                    rows.append((a, b, math.ceil(metres / 1.2), metres))
    return rows


def poa_factors(net):
    """Emission factors for the metro and every fourth bus route: emissions queries never ride the other trips,
    which keeps the McULTRA and cached McTBTR sets cheap."""
    routes = sorted({r for _, r in net.trips})
    kept = {r for r in routes if r.startswith("1:")} | set(routes[::4])
    return [(t, 40.0 + i % 5 * 15) for i, (t, r) in enumerate(sorted(net.trips)) if r in kept]


@pytest.fixture(scope="module")
def poa_city(tmp_path_factory, poa_streets):
    """The city at midday with everything a network holds: footpaths, trip distances, leg geometries, the street
    network and its walking hierarchy, the cached TBTR and McTBTR sets, whole-day ULTRA and McULTRA sets over
    1-minute walks; saved, and loaded owned, mapped, and mapped with the street section read."""
    folder = tmp_path_factory.mktemp("poa_city")
    paths = poa_midday(folder)
    net = feeds.build_quietly(paths)
    stops, streets = poa_streets
    assert net.stops == stops
    net.set_transfers(poa_footpaths(net))
    distances, polylines, trips = poa_trip_lines(paths, net)
    net.set_trip_distances(distances)
    net.set_leg_geometries(polylines, trips)
    net.set_street_network(**streets)
    net.install_walking_hierarchy()
    factors = poa_factors(net)
    net.compute_tbtr_transfers(POA_DAY)
    net.compute_mctbtr_transfers(POA_DAY, factors)
    assert net.compute_ultra_shortcuts(max_transfer_time=60.0) > 0
    assert net.compute_mcultra_shortcuts(3.6, 60.0, factors, 0, 4294967294) > 0
    assert net.mcultra_active_for(factors)
    path = str(folder / "city.pelmor")
    net.save(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        loaded = loads(path)
    return net, path, loaded


def installed(net, factors):
    return (net.transfer_count, net.distance_provenance_counts, net.has_walking_hierarchy, net.has_tbtr_transfers,
            net.tbtr_transfer_count, net.has_mctbtr_transfers, net.mctbtr_transfer_count, net.ultra_shortcut_count,
            net.ultra_shortcuts(), net.mcultra_shortcut_count, net.mcultra_window, net._mcultra_factor,
            net.mcultra_active_for(factors))


@pytest.fixture(scope="module")
def poa_queries(poa_city):
    """Sample stops, points, factors and fare tables for the query table."""
    net, _, _ = poa_city
    rng = random.Random(5)
    factors = poa_factors(net)
    # A ride the emissions queries take: its boarding and alighting stops have journeys between them.
    rides = [leg for leg in net.mc_route_between_coordinates(MARKET, CAMPUS, POA_DAY, POA_TIME, factors)[0]["legs"]
             if leg["type"] == "transit"]
    return argparse.Namespace(
        stops=[s for s, _, _ in rng.sample(net.stops, 4)],
        ride=(rides[0]["board_stop"], rides[-1]["alight_stop"]),
        metro=[s for s, _, _ in net.stops if s.startswith("1:")][::5],
        points=[MARKET, CAMPUS, (-30.0346, -51.2177), (-30.0010, -51.1870), (10.0, 10.0)],  # the last snaps nowhere
        factors=factors,
        fares=fares_poa.route_fares(POA / "fares_poa.zip", net.routes))


def test_the_city_saves_the_same_bytes_after_a_load_and_keeps_everything_installed(poa_city, tmp_path):
    net, path, loaded = poa_city
    factors = poa_factors(net)
    for i, other in enumerate(loaded):
        assert properties(other) == properties(net)
        assert installed(other, factors) == installed(net, factors)
        other.save(str(tmp_path / f"again{i}.pelmor"))
        assert (tmp_path / f"again{i}.pelmor").read_bytes() == Path(path).read_bytes()
    assert [x.mapped for x in loaded] == [False, True, True]


def answered(x):
    """Whether a result holds anything: a journey, a reached stop, a table row."""
    if isinstance(x, np.ndarray):
        return x.size > 0 and (x.dtype != np.uint32 or bool((x != UNREACHED).any()))
    if isinstance(x, dict):
        return any(answered(v) for v in x.values())
    if isinstance(x, (list, tuple)):
        return any(answered(v) for v in x)
    return x is not None


def canonical(x):
    """A result with floats and arrays by their bits, so NaN, -0.0 and dtypes compare too."""
    if isinstance(x, np.ndarray):
        if x.dtype == object:
            return ("objects", x.shape, canonical(x.tolist()))
        return (x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, float):
        return struct.pack("<d", x)
    if isinstance(x, dict):
        return tuple((k, canonical(v)) for k, v in x.items())
    if isinstance(x, (list, tuple)):
        return tuple(canonical(v) for v in x)
    return x


# Every query kind, on the cached TBTR and McTBTR day, with the ULTRA and McULTRA sets relaxed where they apply:
# (method, (arguments, keywords) from the sample stops, points, factors and fares in q).
D, T = POA_DAY, POA_TIME
W = dict(max_walking_time=900.0)  # door-to-door walks of up to 15 minutes
POA_QUERIES = [
    ("route_between_stops", lambda q: ((*q.ride, D, T), dict(window=900, **W))),
    ("travel_times_from_stop", lambda q: ((q.stops[2], D, T), W)),
    ("route_between_coordinates", lambda q: ((MARKET, CAMPUS, D, T), dict(window=600, **W))),
    ("travel_times_from_coordinate", lambda q: ((q.points[2], D, T), W)),
    ("access_stops", lambda q: (q.points[3], dict(max_walking_time=900))),
    ("travel_time_matrix", lambda q: ((q.stops, D, T), dict(router="raptor", **W))),
    ("travel_time_matrix", lambda q: ((q.stops, D, T), dict(router="tbtr"))),
    ("travel_time_percentiles", lambda q: ((q.stops[:3], D, T, 1800, [10.0, 50.0, 90.0]), {})),
    ("travel_time_matrix_from_points", lambda q: ((q.points, q.points, D, T), W)),
    ("travel_time_percentiles_from_points", lambda q: ((q.points, q.points, D, T, 1800, [50.0]), W)),
    ("travel_cost_matrix", lambda q: ((q.stops, D, T, q.factors), dict(fares=q.fares, geometries=True, **W))),
    ("travel_cost_matrix", lambda q: ((q.metro, D, T, q.factors), dict(router="tbtr"))),
    ("least_cost_matrix", lambda q: ((q.stops[:3], D, T, 900, q.factors), dict(objective="fare", fares=q.fares, **W))),
    ("least_cost_matrix", lambda q: ((q.metro, D, T, 900, q.factors), dict(candidates="pareto", router="tbtr"))),
    ("travel_cost_matrix_from_points", lambda q: ((q.points, q.points, D, T, q.factors), dict(fares=q.fares, **W))),
    ("least_cost_matrix_from_points", lambda q: ((q.points, q.points, D, T, 600, q.factors), W)),
    ("mc_route_between_stops", lambda q: ((q.metro[0], q.metro[-1], D, T, q.factors), dict(router="raptor"))),
    ("mc_route_between_stops", lambda q: ((*q.ride, D, T, q.factors), dict(window=900, **W))),
    ("mc_route_between_coordinates", lambda q: ((MARKET, CAMPUS, D, T, q.factors), W)),
    ("mc_frontier_matrix", lambda q: ((q.metro[:2], q.metro[-2:], D, T, q.factors, 900), dict(geometries=True))),
    ("mc_frontier_table", lambda q: (([q.ride[0], q.metro[0]], [q.ride[1], q.metro[-1]], D, T, q.factors, 900),
                                     dict(router="tbtr"))),
    ("mc_frontier_matrix_from_points", lambda q: ((q.points[:2], q.points[1:3], D, T, q.factors, 300), W)),
    ("mc_frontier_table_from_points", lambda q: ((q.points, q.points[:3], D, T, q.factors, 300), W)),
    ("pareto_oracle", lambda q: ((*q.ride, D, T, q.factors), dict(max_transfers=3))),
]


@pytest.mark.parametrize("method, arguments", POA_QUERIES, ids=[m for m, _ in POA_QUERIES])
def test_the_city_loaded_answers_every_query_kind_as_the_saved_one(poa_city, poa_queries, method, arguments):
    net, _, loaded = poa_city
    args, kw = arguments(poa_queries)
    want = getattr(net, method)(*args, **kw)
    assert answered(want)
    for other in loaded[:2]:  # owned and mapped; the third load differs from the second only in its checks
        assert canonical(getattr(other, method)(*args, **kw)) == canonical(want), other.mapped


# ---- Walking hierarchy ----------------------------------------------------------------------------------------

def hierarchy_at(data, vertices):
    """(start of the hierarchy record in the file, its upward edge count) in an artifact whose payload ends with the
    hierarchy and two absent cached sets."""
    (o1, l1, _), _ = directory(data)
    end = o1 + l1 - 2
    for n in range(64):
        start = end - (1 + 8 + 4 * vertices + 8 + 4 * (vertices + 1) + 16 * n + 8 * 3 + 8)
        if data[start] == 1 and struct.unpack_from("<Q", data, start + 1)[0] == vertices:
            if struct.unpack_from("<Q", data, start + 9 + 4 * vertices)[0] == vertices + 1:
                return start, n
    raise AssertionError("no hierarchy")


@pytest.fixture
def hierarchy_file(tmp_path):
    net = ts.build(tmp_path, ts.LINE_STOPS, [("T", [("A", "08:00:00"), ("B", "08:10:00")])])
    net.set_street_network(**ts.LINE)
    net.install_walking_hierarchy()
    p = tmp_path / "h.pelmor"
    net.save(str(p))
    return net, p


def test_a_walking_hierarchy_round_trips_owned_and_mapped(tmp_path, hierarchy_file):
    net, p = hierarchy_file
    points = [(0.0, 0.0004), (0.0001, 0.0021), (0.0, 0.0029)]
    for i, loaded in enumerate(loads(str(p))):
        assert loaded.has_walking_hierarchy
        for lat, lon in points:
            assert loaded.access_stops(lat, lon) == net.access_stops(lat, lon)
        assert (loaded.route_between_coordinates((0.0, 0.0), (0.0, 0.0029), MONDAY, "07:59:00")
                == net.route_between_coordinates((0.0, 0.0), (0.0, 0.0029), MONDAY, "07:59:00"))
        loaded.save(str(tmp_path / f"again{i}.pelmor"))
        assert (tmp_path / f"again{i}.pelmor").read_bytes() == p.read_bytes()
    # Without one installed nothing is saved, and a load has none.
    plain = ts.build(tmp_path / "plain", ts.LINE_STOPS)
    plain.set_street_network(**ts.LINE)
    plain.save(str(tmp_path / "plain.pelmor"))
    assert [x.has_walking_hierarchy for x in loads(str(tmp_path / "plain.pelmor"))] == [False] * 3


def test_damaged_hierarchies_with_valid_checksums_are_refused(tmp_path, hierarchy_file):
    _, p = hierarchy_file
    data = p.read_bytes()
    v = 4
    start, n = hierarchy_at(data, v)
    assert n > 0
    rank = start + 9
    targets = rank + 4 * v + 8 + 4 * (v + 1) + 8
    weights = targets + 4 * n + 8
    middles = weights + 8 * n + 8
    fingerprint = middles + 4 * n
    assert sorted(struct.unpack_from(f"<{v}I", data, rank)) == list(range(v))

    def patched(offset, fmt, value):
        b = bytearray(data)
        struct.pack_into(fmt, b, offset, value)
        return with_crcs(b)

    first_rank = struct.unpack_from("<I", data, rank)[0]
    shape = [patched(rank + 4, "<I", first_rank),  # a repeated rank
             patched(targets, "<I", v),  # an upward edge out of the graph
             patched(weights, "<d", float("nan")), patched(weights, "<d", -1.0),
             patched(middles, "<I", v)]
    # The vertex count of another street graph: the hierarchy of a five-vertex line spliced in.
    other = ts.build(tmp_path / "o", ts.LINE_STOPS)
    other.set_street_network(**ts.streets([(0.0, 0.001 * i) for i in range(5)], [(i, i + 1, 100.0) for i in range(4)],
                                          [("A", 0, 0.5, 0.0)]))
    other.install_walking_hierarchy()
    other.save(str(tmp_path / "o.pelmor"))
    odata = (tmp_path / "o.pelmor").read_bytes()
    ostart, on = hierarchy_at(odata, 5)
    olen = 1 + 8 + 20 + 8 + 24 + 8 + 16 * on + 24 + 8
    spliced = bytearray(data[:start] + odata[ostart:ostart + olen] + data[fingerprint + 8:])
    growth = len(spliced) - len(data)
    (o1, l1, _), (o2, l2, _) = directory(data)
    assert o1 + l1 + growth <= o2
    struct.pack_into("<Q", spliced, 18 + 5 + 10, l1 + growth)
    spliced = spliced[:o1 + l1 + growth] + bytes(o2 - o1 - l1 - growth) + data[o2:]
    shape.append(with_crcs(spliced))
    refused = "'{}' is corrupted (walking hierarchy shape); rebuild the network from its inputs and save it again"
    for damage in shape:
        for kw in [{}, dict(mmap="require")]:
            with pytest.raises(ValueError) as e:
                load_bytes(tmp_path, damage, **kw)
            assert str(e.value) == refused.format(tmp_path / "x.pelmor"), kw
    # A fingerprint of other street arrays: only the loads that read the whole section see it.
    foreign = patched(fingerprint, "<Q", struct.unpack_from("<Q", data, fingerprint)[0] ^ 1)
    for kw in [{}, dict(verify=False), dict(mmap="auto", verify=True)]:
        with pytest.raises(ValueError, match=r"\(walking hierarchy shape\)"):
            load_bytes(tmp_path, foreign, **kw)
    assert load_bytes(tmp_path, foreign, mmap="require").has_walking_hierarchy


# ---- Shortcut sets and the cached McTBTR set ------------------------------------------------------------------

def shortcut_network(tmp_path):
    net = mu.network(tmp_path)
    assert net.compute_ultra_shortcuts(3.6, 600.0, 0, 86399) == 0
    assert net.compute_mcultra_shortcuts(**mu.ARGS) == 1
    net.compute_mctbtr_transfers(MONDAY, mu.FACTORS)
    coords = [mu.STOPS["S"], mu.STOPS["D"]]
    return net, mu.FACTORS, coords


def mctbtr_network(tmp_path):
    net = mt.network(feeds.write_gtfs(tmp_path / "feed", mt.tables()))
    net.compute_mctbtr_transfers(MONDAY, mt.FACTORS)
    assert net.mctbtr_transfer_count == 2
    return net, mt.FACTORS, None


def accelerator_answers(net, factors, coords):
    props = (net.ultra_shortcut_count, net.ultra_shortcuts(), net.mcultra_shortcut_count, net.mcultra_window,
             net._mcultra_factor, net.mcultra_active_for(factors), net.has_mctbtr_transfers,
             net.mctbtr_transfer_count)
    stops = [s for s, _, _ in net.stops]
    costs = [net.travel_cost_matrix(stops, MONDAY, "07:55:00", factors, router=r) for r in ("auto", "tbtr")]
    journeys = []
    if coords:
        a, b = coords
        journeys = [net.route_between_coordinates(a, b, MONDAY, "08:00:00", geometries=False),
                    net.mc_route_between_coordinates(a, b, MONDAY, "08:00:00", factors)]
        costs.append(net.travel_cost_matrix_from_points(coords, coords[::-1], MONDAY, "07:55:00", factors))
    return props, journeys, costs


@pytest.mark.parametrize("make", [shortcut_network, mctbtr_network])
def test_shortcut_sets_and_the_cached_mctbtr_set_round_trip(tmp_path, make):
    net, factors, coords = make(tmp_path)
    p = str(tmp_path / "a.pelmor")
    net.save(p)
    want_props, want_journeys, want_costs = accelerator_answers(net, factors, coords)
    for loaded in loads(p):
        props, journeys, costs = accelerator_answers(loaded, factors, coords)
        assert (props, journeys) == (want_props, want_journeys)
        for x, y in zip(costs, want_costs):
            same_columns(x, y)


def test_a_cached_mctbtr_set_must_fit_its_days_view(tmp_path):
    net, _, _ = mctbtr_network(tmp_path)
    data = saved_bytes(tmp_path, net)
    (o1, l1, _), _ = directory(data)
    assert data.count(MONDAY.encode()) == 1
    last_position = o1 + l1 - 2  # the payload ends with the set's last (trip u32, position u16) entry
    b = bytearray(data)
    struct.pack_into("<H", b, last_position, 9)
    # A Saturday: no trip runs, so the set has slots for entries that day does not have.
    for damage in [with_crcs(b), with_crcs(data.replace(MONDAY.encode(), b"2024-03-09"))]:
        for kw in [{}, dict(mmap="require")]:
            with pytest.raises(ValueError, match=r"\(transfer set records\)"):
                load_bytes(tmp_path, damage, **kw)
    # A text that names no day is only ever compared.
    assert load_bytes(tmp_path, with_crcs(data.replace(MONDAY.encode(), b"2024-02-30"))).has_mctbtr_transfers


def test_a_shortcut_window_must_be_ordered(tmp_path):
    net, _, _ = shortcut_network(tmp_path)
    data = saved_bytes(tmp_path, net)
    (o1, l1, _), _ = directory(data)
    # Each window is its present tag, min_departure and max_departure; the two differ.
    for low, high in [(0, 86399), net.mcultra_window]:  # the ULTRA window as shortcut_network computes it
        window = b"\x01" + struct.pack("<II", low, high)
        assert low < high and data.count(window, o1, o1 + l1) == 1
        at = data.index(window, o1, o1 + l1)
        crafted = with_crcs(data[:at] + b"\x01" + struct.pack("<II", high, low) + data[at + 9:])
        with pytest.raises(ValueError, match=r"\(shortcut records\)"):
            load_bytes(tmp_path, crafted)
