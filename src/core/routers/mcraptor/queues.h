// Queue collection, the first step of a McRAPTOR round: the round's marked labels grouped by stop, and the rows
// they board queued with their boarding items side by side, as the route scan reads them.
#pragma once

#include "search.h"

namespace pelmor {

// From `marked`, fills `stop_groups`, `grouped_labels`, the row queues, `queue_items` and `queued_rows` (the rows
// with an item that boards, in queueing order); a queued row where nothing boards is only counted, as its scan
// would count it.
void collect_row_queues(McRaptorContext& context);

}  // namespace pelmor
