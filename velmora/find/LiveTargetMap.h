#pragma once
// The live target map of notify mode and its two event lists: how one target's outputs are
// taken in, how a target is taken out, and how the owner collects the additions. Plain map work
// without locks or sockets; Find runs it under its mutex.

#include "velmora/find/Find.h"

#include <cstdint>
#include <string>
#include <vector>

namespace VELMORA {

// Takes the outputs of one target into the live map. At most one stale output of the target
// (an entry of this target whose endpoint, index and version `outputs` no longer holds) is
// removed per call, its key queued in `removed`; every output whose endpoint is not yet a key is
// inserted and its key queued in `added`. An endpoint that is already a key keeps its entry,
// whatever target it belongs to.
void mergeTargetOutputs(SinkMap& live, std::vector<Endpoint6>& added, std::vector<Endpoint6>& removed,
                        const Endpoint6& target, uint64_t productId, const std::string& name,
                        const OutputMap& outputs);

// Removes every output of one target, queueing each key in `removed`.
void removeTargetOutputs(SinkMap& live, std::vector<Endpoint6>& removed, const Endpoint6& target);

// `out` = the entries of the queued additions that are still in the live map; the queue is
// emptied.
void collectAddedOutputs(const SinkMap& live, std::vector<Endpoint6>& added, SinkMap& out);

} // namespace VELMORA
