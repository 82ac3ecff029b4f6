"""The route form of the `fares` dict from Porto Alegre's route-based fare structure (fares_poa.zip): a fare per
route, per fare type (with unlimited and same-route transfer rules), per pair of types, and global settings."""
import csv
import io
import math
import zipfile

NO_TYPE = 4294967295


def read_csv(z, name):
    with z.open(name) as f:
        return list(csv.DictReader(io.TextIOWrapper(f, "utf-8-sig")))


def flag(text):
    return text.strip().upper() == "TRUE"


def number(text):
    return float(text.strip().replace("Inf", "inf"))


def route_fares(path, routes):
    """The fares dict for `routes` (the network's `routes` property: (route_id, agency_id, route_type)); routes are
    matched by their raw agency and route ids. A route the structure does not list has no fare type."""
    with zipfile.ZipFile(path) as z:
        per_route = read_csv(z, "fares_per_route.csv")
        per_type = read_csv(z, "fares_per_type.csv")
        per_pair = read_csv(z, "fares_per_transfer.csv")
        settings = {r["setting"]: r["value"] for r in read_csv(z, "global_settings.csv")}
    types = {r["type"]: i for i, r in enumerate(per_type)}
    count = len(types)
    by_route = {(r["agency_id"], r["route_id"]): r for r in per_route}
    route_type, route_fare = [], []
    for route_id, agency_id, _ in routes:
        key = (agency_id.split(":", 1)[-1], route_id.split(":", 1)[-1])
        r = by_route.get(key)
        if r is None or r["fare_type"] not in types:
            route_type.append(NO_TYPE)
            route_fare.append(math.nan)
            continue
        kind = per_type[types[r["fare_type"]]]
        route_type.append(types[r["fare_type"]])
        # A type either charges its own fare for every ride or lets each route charge its own.
        route_fare.append(number(r["route_fare"]) if flag(kind["use_route_fare"]) else number(kind["fare"]))
    pair = [math.nan] * (count * count)
    for r in per_pair:
        pair[types[r["first_leg"]] * count + types[r["second_leg"]]] = number(r["fare"])
    return {
        "route_type": route_type,
        "route_fare": route_fare,
        "unlimited_transfers": [flag(r["unlimited_transfers"]) for r in per_type],
        "allow_same_route": [flag(r["allow_same_route_transfer"]) for r in per_type],
        "pair_fare": pair,
        "max_discounted_transfers": int(settings["max_discounted_transfers"]),
        # The structure gives the allowance in minutes; the tables take seconds.
        "transfer_allowance": 60.0 * number(settings["transfer_time_allowance"]),
        "fare_cap": number(settings["fare_cap"]),
    }
