"""McULTRA shortcuts from Python: compute_mcultra_shortcuts with its checks in order, the stored set, window and
factor fingerprint as the properties report them, and when mcultra_active_for holds."""
import math

import pytest

from test_streets import NO_STREETS, build, streets
from test_ultra import STOPS, STREETS, WHOLE_DAY

# The time-only fixture (t1 S 08:00 -> Q 08:10, a 250 m walk Q -> P, t2 P 08:20 -> D 08:30) plus a direct trip t3
# S 08:00 -> D 08:25: faster, but over 2000 m at 100 g/pkm against 1000 m twice at 1 g/pkm.
TRIPS = [("t1", [("S", "08:00:00"), ("Q", "08:10:00")]), ("t2", [("P", "08:20:00"), ("D", "08:30:00")]),
         ("t3", [("S", "08:00:00"), ("D", "08:25:00")])]
DISTANCES = [("t1", [0.0, 1000.0], "shape_dist"), ("t2", [0.0, 1000.0], "shape_dist"),
             ("t3", [0.0, 2000.0], "shape_dist")]
FACTORS = [("t1", 1.0), ("t2", 1.0), ("t3", 100.0)]
NO_DISTANCES = "no trip distances installed; build the network with trip distances enabled"
SPEED = "walking_speed_kmph must be a positive, finite number"
TRANSFER = "max_transfer_time must be a non-negative, finite number"
WINDOW = "min_departure must not exceed max_departure"
ARGS = dict(walking_speed_kmph=3.6, max_transfer_time=600.0, factors=FACTORS, min_departure=0, max_departure=WHOLE_DAY)


def network(tmp_path, distances=True, street_network=True):
    net = build(tmp_path, STOPS, TRIPS)
    if distances:
        net.set_trip_distances(DISTANCES)
    if street_network:
        net.set_street_network(**STREETS)
    return net


def changed(**kw):
    return {**ARGS, **kw}


@pytest.mark.parametrize("distances, streets_on, kwargs, error, message", [
    # Conversion of all five first, in order.
    (False, False, changed(walking_speed_kmph="fast", factors=[("t1", "x")]), TypeError, "walking_speed_kmph"),
    (False, False, changed(max_transfer_time="long", factors=[("t1", "x")]), TypeError, "max_transfer_time"),
    (False, False, changed(factors=[("t1", "x")], min_departure=-1), TypeError, None),
    (False, False, changed(min_departure=-1, max_departure=2**32), OverflowError, None),
    (False, False, changed(max_departure=2**32), OverflowError, None),
    # Then speed, transfer time, window, distances, streets.
    (False, False, changed(walking_speed_kmph=0.0, max_transfer_time=-1.0, min_departure=2, max_departure=1),
     ValueError, SPEED),
    (True, True, changed(walking_speed_kmph=-0.0), ValueError, SPEED),
    (True, True, changed(walking_speed_kmph=math.nan), ValueError, SPEED),
    (True, True, changed(walking_speed_kmph=math.inf), ValueError, SPEED),
    (False, False, changed(max_transfer_time=-1.0, min_departure=2, max_departure=1), ValueError, TRANSFER),
    (True, True, changed(max_transfer_time=math.nan), ValueError, TRANSFER),
    (False, False, changed(min_departure=2, max_departure=1), ValueError, WINDOW),
    (False, False, changed(min_departure=1, max_departure=1), ValueError, NO_DISTANCES),
    (False, True, ARGS, ValueError, NO_DISTANCES),
    (True, False, changed(max_transfer_time=0.0, factors=[("unknown", 1.0)]), ValueError, NO_STREETS),
])
def test_checks_in_order(tmp_path, distances, streets_on, kwargs, error, message):
    net = network(tmp_path, distances, streets_on)
    with pytest.raises(error) as e:
        net.compute_mcultra_shortcuts(**kwargs)
    if message is not None:
        assert message in str(e.value) if error is TypeError else str(e.value) == message
    assert net.mcultra_shortcut_count is None and net.mcultra_window is None and net._mcultra_factor is None


def test_all_five_arguments_are_required(tmp_path):
    net = network(tmp_path)
    with pytest.raises(TypeError):
        net.compute_mcultra_shortcuts(3.6, 600.0, FACTORS, 0)


def test_stored_set_window_and_factors(tmp_path):
    net = network(tmp_path)
    assert net.mcultra_shortcut_count is None and not net.mcultra_active_for(FACTORS)
    # Slower but greener: the walk Q -> P is a McULTRA shortcut, while the time-only set has nothing to add.
    assert net.compute_mcultra_shortcuts(**ARGS) == 1
    assert net.compute_ultra_shortcuts(3.6, 600.0) == 0
    assert net.mcultra_shortcut_count == 1 and net.mcultra_window == (0, WHOLE_DAY)
    fingerprint = net._mcultra_factor
    assert isinstance(fingerprint, int)
    assert net.mcultra_active_for(FACTORS)
    assert net.mcultra_active_for(list(reversed(FACTORS)))  # the same factor per trip
    assert not net.mcultra_active_for([("t1", 1.0), ("t2", 1.0), ("t3", 99.0)])
    assert not net.mcultra_active_for(FACTORS[:2])
    # Positional arguments; the same network and factors give the same set.
    assert net.compute_mcultra_shortcuts(3.6, 600.0, FACTORS, 0, WHOLE_DAY) == 1 and net._mcultra_factor == fingerprint
    # Other factors: the fingerprint follows them. Without finite factors nothing is ridden.
    assert net.compute_mcultra_shortcuts(**changed(factors=[("t3", 100.0)])) == 0
    assert net.mcultra_shortcut_count == 0 and net._mcultra_factor != fingerprint
    assert not net.mcultra_active_for(FACTORS) and net.mcultra_active_for([("t3", 100.0), ("nope", 5.0)])
    # A narrower window is stored and counted, but not active; a second later there is nothing to serve.
    for window, count in [((28800, 28800), 1), ((0, 86399), 1), ((28801, WHOLE_DAY), 0)]:
        assert net.compute_mcultra_shortcuts(**changed(min_departure=window[0], max_departure=window[1])) == count
        assert net.mcultra_window == window and net.mcultra_shortcut_count == count
        assert not net.mcultra_active_for(FACTORS)
    assert net.compute_mcultra_shortcuts(**changed(max_departure=WHOLE_DAY + 1)) == 1
    assert net.mcultra_window == (0, WHOLE_DAY + 1) and net.mcultra_active_for(FACTORS)


def test_speed_and_transfer_time_shape_the_walk(tmp_path):
    # The walk Q -> P takes 250 s at 3.6 km/h, half that at 7.2 km/h.
    net = network(tmp_path)
    for speed, limit, count in [(3.6, 249.0, 0), (3.6, 250.0, 1), (7.2, 124.0, 0), (7.2, 125.0, 1)]:
        assert net.compute_mcultra_shortcuts(**changed(walking_speed_kmph=speed, max_transfer_time=limit)) == count


@pytest.mark.parametrize("install", ["distances", "streets"])
def test_new_distances_or_streets_drop_the_set(tmp_path, install):
    net = network(tmp_path)
    assert net.compute_mcultra_shortcuts(**ARGS) == 1
    if install == "distances":
        net.set_trip_distances(DISTANCES)
    else:
        net.set_street_network(**STREETS)
    assert net.mcultra_shortcut_count is None and net.mcultra_window is None and net._mcultra_factor is None
    assert not net.mcultra_active_for(FACTORS)
