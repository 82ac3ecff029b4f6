// Journeys as Python dictionaries, with their legs, public identifiers, distances and WKB geometries.
#pragma once

#include "../core/routers/journey.h"
#include "../core/transfers.h"
#include "network.h"
#include "py.h"

namespace pelmor::py {

// `transfers` is the footpath set the search relaxed: transfer legs take their metres from it.
Ref journey_to_dict(const PyNetwork& net, const Journey& journey, bool geometries, const Transfers& transfers);

}  // namespace pelmor::py
