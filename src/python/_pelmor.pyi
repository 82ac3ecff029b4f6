# Types of the _pelmor extension module. Times are seconds after midnight of the service date; travel times are
# seconds after the query's departure; 4294967295 marks an unreached stop in the matrices. The result types and
# aliases below (Journey, CostMatrix, Router, ...) exist for type checkers only: import them under TYPE_CHECKING.
from collections.abc import Sequence
from typing import Any, Literal, TypedDict, final

import numpy as np
from numpy.typing import NDArray

__all__ = ["__version__", "TransportNetwork"]
__version__: str

DistanceProvenance = Literal["shape_dist", "shape_linref", "osm_relation", "map_matched", "crow_fly"]
Router = Literal["auto", "raptor", "tbtr"]
# Number lists: any sequence, NumPy arrays included.
_Floats = Sequence[float] | NDArray[np.floating[Any]]
_Ints = Sequence[int] | NDArray[np.integer[Any]]
# The `fares` dict of the cost methods: a zone model ("stop_zone", "products") or a route model (see the README).
FareTables = dict[str, Any]

# Stop queries board and alight at the stops themselves: access and egress legs are 0-second hops there, without
# distance or geometry. Door-to-door queries walk them: distance in metres, geometry a WKB line (lon, lat).
class AccessLeg(TypedDict):
    type: Literal["access"]
    to_stop: str
    departure: int
    arrival: int
    distance: float | None
    distance_provenance: None
    geometry: bytes | None

class TransitLeg(TypedDict):
    type: Literal["transit"]
    trip_id: str
    route_id: str
    route_short_name: str | None
    board_stop: str
    alight_stop: str
    departure: int
    arrival: int
    distance: float | None
    distance_provenance: DistanceProvenance | None
    geometry: bytes | None

# A transfer's geometry is its walk along the street network, when one is installed.
class TransferLeg(TypedDict):
    type: Literal["transfer"]
    from_stop: str
    to_stop: str
    departure: int
    arrival: int
    distance: float | None
    distance_provenance: None
    geometry: bytes | None

class EgressLeg(TypedDict):
    type: Literal["egress"]
    from_stop: str
    departure: int
    arrival: int
    distance: float | None
    distance_provenance: None
    geometry: bytes | None

# The only leg of a walking-only door-to-door journey.
class WalkLeg(TypedDict):
    type: Literal["walk"]
    departure: int
    arrival: int
    distance: float
    distance_provenance: None
    geometry: bytes | None

class Journey(TypedDict):
    departure: int
    arrival: int
    rides: int
    legs: list[AccessLeg | TransitLeg | TransferLeg | EgressLeg | WalkLeg]

class FrontierTable(TypedDict):
    from_index: NDArray[np.uint32]
    to_index: NDArray[np.uint32]
    departure: NDArray[np.uint32]
    arrival: NDArray[np.uint32]
    travel_time: NDArray[np.uint32]
    rides: NDArray[np.uint32]
    emissions: NDArray[np.float64]
    frontier: NDArray[np.bool_]

# The cost methods' columns, one entry per reached (from, to) pair; "geometry" only with geometries=True.
_CostColumns = TypedDict(
    "_CostColumns",
    {
        "from": NDArray[np.uint32],
        "to": NDArray[np.uint32],
        "travel_time": NDArray[np.uint32],
        "rides": NDArray[np.uint32],
        "transit_distance": NDArray[np.float64],
        "walk_distance": NDArray[np.float64],
        "emissions": NDArray[np.float64],
        "fare": NDArray[np.float64],
    },
)

class CostMatrix(_CostColumns, total=False):
    geometry: list[bytes]

class CostPointMatrix(CostMatrix):
    unsnapped_from: NDArray[np.uint32]
    unsnapped_to: NDArray[np.uint32]

# The point forms of the time matrices: 2-D times, or 3-D percentiles (origin, destination, percentile).
class PointMatrix(TypedDict):
    matrix: NDArray[np.uint32]
    unsnapped_from: NDArray[np.uint32]
    unsnapped_to: NDArray[np.uint32]

class FrontierPointMatrix(TypedDict):
    journeys: list[list[list[Journey]]]
    unsnapped_from: NDArray[np.uint32]
    unsnapped_to: NDArray[np.uint32]

class FrontierPointTable(FrontierTable):
    unsnapped_from: NDArray[np.uint32]
    unsnapped_to: NDArray[np.uint32]

@final
class TransportNetwork:
    """A routable public-transport network built from GTFS data."""

    # Made only by from_gtfs and load: calling the class raises TypeError.
    @staticmethod
    def from_gtfs(paths: Sequence[str]) -> TransportNetwork: ...

    # Artifact
    def save(self, path: str) -> None: ...
    @staticmethod
    def load(path: str, mmap: Literal["off", "auto", "require"] = "off", verify: bool | np.bool_ | None = None) -> TransportNetwork: ...
    @property
    def mapped(self) -> bool: ...
    @property
    def _streets_bytes_read(self) -> int: ...

    # Installers
    def set_transfers(self, footpaths: Sequence[tuple[str, str, int, float]]) -> None: ...
    def set_transfer_arrays(
        self,
        stop_ids: Sequence[str],
        from_index: NDArray[np.uint32],
        to_index: NDArray[np.uint32],
        seconds: NDArray[np.uint32],
        meters: NDArray[np.float64],
    ) -> None: ...
    def set_trip_distances(self, distances: Sequence[tuple[str, _Floats, DistanceProvenance]]) -> None: ...
    def set_leg_geometries(
        self,
        polylines: Sequence[tuple[Sequence[float], Sequence[float], Sequence[float]]],
        trips: Sequence[tuple[str, int, Sequence[float]]],
    ) -> None: ...

    def set_street_network(
        self,
        vertex_count: int,
        edges: Sequence[tuple[int, int, float]],
        coordinate_offsets: _Ints,
        longitudes: _Floats,
        latitudes: _Floats,
        stop_links: Sequence[tuple[str, int, float, float]],
    ) -> None: ...

    # Accelerators
    def compute_tbtr_transfers(self, date: str) -> None: ...
    def install_walking_hierarchy(self) -> None: ...
    def compute_ultra_shortcuts(
        self,
        walking_speed_kmph: float = 3.6,
        max_transfer_time: float = 1800.0,
        min_departure: int = 0,
        max_departure: int = ...,
    ) -> int: ...
    def compute_mctbtr_transfers(self, date: str, factors: Sequence[tuple[str, float]]) -> None: ...
    def compute_mcultra_shortcuts(
        self,
        walking_speed_kmph: float,
        max_transfer_time: float,
        factors: Sequence[tuple[str, float]],
        min_departure: int,
        max_departure: int,
    ) -> int: ...

    # Queries
    def route_between_stops(
        self,
        from_stop: str,
        to_stop: str,
        date: str,
        departure: str,
        max_transfers: int = 7,
        window: int | None = None,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = True,
    ) -> list[Journey]: ...
    def travel_times_from_stop(
        self,
        from_stop: str,
        date: str,
        departure: str,
        max_transfers: int = 7,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
    ) -> dict[str, int]: ...
    def route_between_coordinates(
        self,
        origin: tuple[float, float],
        destination: tuple[float, float],
        date: str,
        departure: str,
        max_transfers: int = 7,
        window: int | None = None,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = True,
    ) -> list[Journey]: ...
    def travel_times_from_coordinate(
        self,
        origin: tuple[float, float],
        date: str,
        departure: str,
        max_transfers: int = 7,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
    ) -> dict[str, int]: ...
    def access_stops(
        self,
        lat: float,
        lon: float,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
    ) -> dict[str, int]: ...
    def travel_time_matrix(
        self,
        from_stops: Sequence[str],
        date: str,
        departure: str,
        max_transfers: int = 7,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
    ) -> NDArray[np.uint32]: ...
    def travel_time_percentiles(
        self,
        from_stops: Sequence[str],
        date: str,
        departure: str,
        window: int,
        percentiles: _Floats,
        max_transfers: int = 7,
        router: Router = "auto",
    ) -> NDArray[np.uint32]: ...

    def travel_time_matrix_from_points(
        self,
        origins: Sequence[tuple[float, float]],
        destinations: Sequence[tuple[float, float]],
        date: str,
        departure: str,
        max_transfers: int = 7,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
    ) -> PointMatrix: ...
    def travel_time_percentiles_from_points(
        self,
        origins: Sequence[tuple[float, float]],
        destinations: Sequence[tuple[float, float]],
        date: str,
        departure: str,
        window: int,
        percentiles: _Floats,
        max_transfers: int = 7,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
    ) -> PointMatrix: ...

    def travel_cost_matrix(
        self,
        from_stops: Sequence[str],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        max_transfers: int = 7,
        to_stops: Sequence[str] | None = None,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = False,
        fares: FareTables | None = None,
    ) -> CostMatrix: ...
    def least_cost_matrix(
        self,
        from_stops: Sequence[str],
        date: str,
        departure: str,
        window: int,
        factors: Sequence[tuple[str, float]],
        objective: Literal["emissions", "fare"] = "emissions",
        fares: FareTables | None = None,
        budget: int | None = None,
        max_transfers: int = 7,
        to_stops: Sequence[str] | None = None,
        candidates: Literal["time", "pareto"] = "time",
        bucket: float = 25.0,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = False,
    ) -> CostMatrix: ...
    def travel_cost_matrix_from_points(
        self,
        origins: Sequence[tuple[float, float]],
        destinations: Sequence[tuple[float, float]],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        max_transfers: int = 7,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = False,
        fares: FareTables | None = None,
    ) -> CostPointMatrix: ...
    def least_cost_matrix_from_points(
        self,
        origins: Sequence[tuple[float, float]],
        destinations: Sequence[tuple[float, float]],
        date: str,
        departure: str,
        window: int,
        factors: Sequence[tuple[str, float]],
        objective: Literal["emissions", "fare"] = "emissions",
        fares: FareTables | None = None,
        budget: int | None = None,
        max_transfers: int = 7,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = False,
    ) -> CostPointMatrix: ...

    # Time x emissions queries
    def mc_route_between_stops(
        self,
        from_stop: str,
        to_stop: str,
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        window: int | None = None,
        max_transfers: int = 7,
        bucket: float = 25.0,
        router: Router = "auto",
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = True,
        slack: float = 0.0,
        max_options: int | None = None,
        banned_routes: Sequence[str] = ...,
        route_penalties: Sequence[tuple[str, int]] = ...,
        max_slower: int | None = None,
    ) -> list[Journey]: ...
    def mc_route_between_coordinates(
        self,
        origin: tuple[float, float],
        destination: tuple[float, float],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        window: int | None = None,
        max_transfers: int = 7,
        bucket: float = 25.0,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = True,
        slack: float = 0.0,
        max_options: int | None = None,
        banned_routes: Sequence[str] = ...,
        route_penalties: Sequence[tuple[str, int]] = ...,
        max_slower: int | None = None,
        router: Router = "auto",
    ) -> list[Journey]: ...
    def mc_frontier_matrix(
        self,
        from_stops: Sequence[str],
        to_stops: Sequence[str],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        window: int,
        max_transfers: int = 7,
        bucket: float = 25.0,
        geometries: bool | np.bool_ = False,
        max_slower: int | None = None,
        router: Router = "auto",
    ) -> list[list[list[Journey]]]: ...
    def mc_frontier_table(
        self,
        from_stops: Sequence[str],
        to_stops: Sequence[str],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        window: int,
        max_transfers: int = 7,
        bucket: float = 25.0,
        max_slower: int | None = None,
        router: Router = "auto",
    ) -> FrontierTable: ...
    def mc_frontier_matrix_from_points(
        self,
        origins: Sequence[tuple[float, float]],
        destinations: Sequence[tuple[float, float]],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        window: int,
        max_transfers: int = 7,
        bucket: float = 25.0,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        geometries: bool | np.bool_ = False,
        max_slower: int | None = None,
        router: Router = "auto",
    ) -> FrontierPointMatrix: ...
    def mc_frontier_table_from_points(
        self,
        origins: Sequence[tuple[float, float]],
        destinations: Sequence[tuple[float, float]],
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        window: int,
        max_transfers: int = 7,
        bucket: float = 25.0,
        walking_speed_kmph: float = 3.6,
        max_walking_time: float = 7200.0,
        max_snap_distance: float = 1600.0,
        max_slower: int | None = None,
        router: Router = "auto",
    ) -> FrontierPointTable: ...
    def pareto_oracle(
        self,
        origin: str,
        destination: str,
        date: str,
        departure: str,
        factors: Sequence[tuple[str, float]],
        max_transfers: int = 7,
    ) -> list[tuple[int, float, int]]: ...

    # Inspection
    def ultra_shortcuts(self) -> list[tuple[str, str, int, float]] | None: ...
    def mcultra_active_for(self, factors: Sequence[tuple[str, float]]) -> bool: ...
    @property
    def stop_count(self) -> int: ...
    @property
    def pattern_count(self) -> int: ...
    @property
    def trip_count(self) -> int: ...
    @property
    def transfer_count(self) -> int: ...
    @property
    def ultra_shortcut_count(self) -> int | None: ...
    @property
    def mcultra_shortcut_count(self) -> int | None: ...
    @property
    def mcultra_window(self) -> tuple[int, int] | None: ...
    @property
    def _mcultra_factor(self) -> int | None: ...
    @property
    def has_tbtr_transfers(self) -> bool: ...
    @property
    def tbtr_transfer_count(self) -> int | None: ...
    @property
    def has_mctbtr_transfers(self) -> bool: ...
    @property
    def mctbtr_transfer_count(self) -> int | None: ...
    @property
    def has_walking_hierarchy(self) -> bool: ...
    @property
    def distance_provenance_counts(self) -> dict[DistanceProvenance, int]: ...
    @property
    def stops(self) -> list[tuple[str, float | None, float | None]]: ...
    @property
    def trip_ids(self) -> list[str]: ...
    @property
    def trips(self) -> list[tuple[str, str]]: ...
    @property
    def routes(self) -> list[tuple[str, str | None, int]]: ...
