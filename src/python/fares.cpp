/*
 * Turns the Python `fares` dict into the core's fare tables. A lookup helper fetches each key as
 * an owned reference, and typed readers convert it through Convert. Two parsers then build either
 * the zone model or the route model: each reads all of its keys first, then checks sizes and index
 * ranges against the network's stop or route count. parse_fare_tables picks the model by whether
 * "stop_zone" is present, and parse_objective maps the objective text to a CostObjective. A
 * failure sets a Python error and throws.
 */
#include "fares.h"

#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include "../core/text.h"
#include "args.h"

namespace pelmor::py {

// A product's zone set: an int from 0 to 2**128 - 1, read in two 64-bit halves (the limited API has no wider
// conversion).
template <>
struct Convert<ZoneSet> {
  // The int is refused unless it lies in [0, 2**128). A shift right by 128 bits leaves a nonzero
  // value only for ints that are too wide: 2**128 >> 128 is 1 and is rejected, while 2**127 >> 128
  // is 0 and passes. Negative ints are refused up front, before any masking or shifting.
  static ZoneSet from(PyObject* o) {
    Ref i = Ref::check(PyNumber_Index(o));
    Ref zero = Ref::check(PyLong_FromLong(0));
    Ref high = Ref::check(PyNumber_Rshift(i.get(), Ref::check(PyLong_FromLong(128)).get()));
    const int negative = PyObject_RichCompareBool(i.get(), zero.get(), Py_LT);
    if (negative < 0) throw_set();
    const int wide = PyObject_RichCompareBool(high.get(), zero.get(), Py_NE);
    if (wide < 0) throw_set();
    if (negative || wide) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw_set();
    }
    // After the range check both halves fit an unsigned long long. So ULLONG_MAX together with a
    // set error can only mean a failed conversion, not a legal all-ones half. For 2**64 + 5 the
    // mask gives lo = 5 and the shift by 64 gives hi = 1.
    Ref mask = Ref::check(PyLong_FromUnsignedLongLong(ULLONG_MAX));
    Ref low = Ref::check(PyNumber_And(i.get(), mask.get()));
    Ref top = Ref::check(PyNumber_Rshift(i.get(), Ref::check(PyLong_FromLong(64)).get()));
    const unsigned long long lo = PyLong_AsUnsignedLongLong(low.get());
    if (lo == ULLONG_MAX && PyErr_Occurred()) throw_set();
    const unsigned long long hi = PyLong_AsUnsignedLongLong(top.get());
    if (hi == ULLONG_MAX && PyErr_Occurred()) throw_set();
    return (ZoneSet{hi} << 64) | ZoneSet{lo};
  }
};

namespace {

// The value under `key`, or ValueError "fare tables are missing "key"". A failing lookup propagates.
// A reference of our own: converting the value runs Python code (its __iter__, __index__, ...), which may remove it
// from the dictionary.
Ref fare_value(PyObject* fares, const char* key) {
  Ref name = str(key);
  // The dict returns a borrowed reference, or null both when the key is absent and when the lookup
  // itself failed. PyErr_Occurred tells the two cases apart.
  PyObject* v = PyDict_GetItemWithError(fares, name.get());
  if (!v) {
    if (PyErr_Occurred()) throw_set();
    value_error(cat("fare tables are missing ", quoted(key)));
  }
  return Ref::borrow(v);
}

// One reader per kind of value; a list-valued key refuses a str before converting (a string is a sequence, never
// a list of values), and the items are converted in order.
template <class T>
T read_fare(PyObject* fares, const char* key) {
  return Convert<T>::from(fare_value(fares, key).get());
}

std::vector<std::uint32_t> extract_fare_indexes(PyObject* fares, const char* key) {
  return read_fare<std::vector<std::uint32_t>>(fares, key);
}
std::vector<double> extract_fare_floats(PyObject* fares, const char* key) {
  return read_fare<std::vector<double>>(fares, key);
}
std::vector<bool> extract_fare_bools(PyObject* fares, const char* key) {
  return read_fare<std::vector<bool>>(fares, key);
}
double extract_fare_float(PyObject* fares, const char* key) { return read_fare<double>(fares, key); }
std::uint32_t extract_max_discounted_transfers(PyObject* fares) {
  return read_fare<std::uint32_t>(fares, "max_discounted_transfers");
}

ZoneFares parse_zone_fares(PyObject* fares, std::uint32_t stop_count) {
  ZoneFares out;
  out.stop_zone = extract_fare_indexes(fares, "stop_zone");
  // stop_zone needs exactly one entry per stop. Zone indexes stay below 128 so that each fits a
  // bit of the 128-bit ZoneSet; kNoZone is the one value allowed at or above that bound.
  if (out.stop_zone.size() != stop_count) value_error("the fare tables' stop_zone must cover every stop");
  for (std::uint32_t z : out.stop_zone)
    if (z >= 128 && z != kNoZone) value_error("fare zone indexes must stay below 128");
  using Product = std::tuple<double, ZoneSet, double, std::uint32_t>;
  // "products" is read as a list of (price, zones, time_limit, rides) tuples, converted item by
  // item. The zones int goes through the 128-bit reader above.
  for (const auto& [price, zones, time_limit, rides] : read_fare<std::vector<Product>>(fares, "products"))
    out.products.push_back({price, zones, time_limit, rides});
  return out;
}

RouteFares parse_route_fares(PyObject* fares, std::uint32_t route_count) {
  RouteFares out;
  out.route_type = extract_fare_indexes(fares, "route_type");
  out.route_fare = extract_fare_floats(fares, "route_fare");
  out.unlimited_transfers = extract_fare_bools(fares, "unlimited_transfers");
  out.allow_same_route = extract_fare_bools(fares, "allow_same_route");
  out.pair_fare = extract_fare_floats(fares, "pair_fare");
  out.max_discounted_transfers = extract_max_discounted_transfers(fares);
  out.transfer_allowance = extract_fare_float(fares, "transfer_allowance");
  out.fare_cap = extract_fare_float(fares, "fare_cap");
  if (out.route_type.size() != route_count || out.route_fare.size() != route_count)
    value_error("the fare tables' route arrays must cover every route");
  // The type count is taken from the length of unlimited_transfers. allow_same_route must match
  // that count, and pair_fare is a full types x types table: 3 types need 9 pair fares.
  const std::size_t types = out.unlimited_transfers.size();
  if (out.allow_same_route.size() != types || out.pair_fare.size() != types * types)
    value_error("the fare tables' type arrays disagree on the type count");
  // Each route's type must index the type arrays, except kNoFareType, which is let through.
  for (std::uint32_t t : out.route_type)
    if (t != kNoFareType && t >= types) value_error("the fare tables' route types must index the type arrays");
  return out;
}

}  // namespace

FareDict Convert<FareDict>::from(PyObject* o) {
  // PyDict_Check also accepts dict subclasses. The object is kept borrowed, not converted.
  if (!PyDict_Check(o)) {
    PyErr_SetString(PyExc_TypeError, cat("'", type_name(o), "' object cannot be converted to 'PyDict'").c_str());
    throw_set();
  }
  return {o};
}

FareTables parse_fare_tables(PyObject* fares, std::uint32_t route_count, std::uint32_t stop_count) {
  Ref key = str("stop_zone");
  // PyDict_Contains answers -1 on a failing comparison or hash, 1 when present and 0 when absent.
  // Only the presence of "stop_zone" decides the model.
  const int zoned = PyDict_Contains(fares, key.get());
  if (zoned < 0) throw_set();
  if (zoned) return parse_zone_fares(fares, stop_count);
  return parse_route_fares(fares, route_count);
}

CostObjective parse_objective(std::string_view objective, bool have_fare_tables) {
  if (objective == "emissions") return CostObjective::Emissions;
  if (objective == "fare") {
    if (!have_fare_tables) value_error("the 'fare' objective requires fare tables");
    return CostObjective::Fare;
  }
  // Any other text raises, so no value is returned past this line. A "fare" objective without fare
  // tables is refused above even though the text is valid.
  value_error(cat("objective must be 'emissions' or 'fare', not ", quoted(objective)));
}

}  // namespace pelmor::py
