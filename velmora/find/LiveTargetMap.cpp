/*
 * Keeps a SinkMap, keyed by output endpoint, in step with what each target reports, and queues the
 * keys it changes in the caller's `added` and `removed` lists. mergeTargetOutputs and
 * removeTargetOutputs change the map and append to those lists. collectAddedOutputs then turns the
 * queued additions into a map of their current entries and empties the queue. An endpoint that is
 * added and then removed before collection is left out of `out`, because collection looks each key
 * up in the live map again.
 */
#include "velmora/find/LiveTargetMap.h"

#include "tavro/src/Log.h"

namespace VELMORA {

using TAVRO::LogMessage;

void mergeTargetOutputs(SinkMap& live, std::vector<Endpoint6>& added, std::vector<Endpoint6>& removed,
                        const Endpoint6& target, uint64_t productId, const std::string& name,
                        const OutputMap& outputs)
{
    for (auto it = live.begin(); it != live.end(); ++it) {
        const SinkInfo& info = it->second;
        if (info.target != target) continue;
        const auto now = outputs.find(it->first);
        if (now != outputs.end() && now->second.outputIndex == info.outputIndex && now->second.version == info.version)
            continue;
        LogMessage(6) << "del Target: " << info.targetName << " " << info.outputIndex;
        removed.push_back(it->first);
        // Erasing invalidates `it`, so the loop stops after the first stale entry; a later call
        // can remove the next one.
        live.erase(it);
        break;
    }
    for (const auto& [endpoint, output] : outputs) {
        if (live.count(endpoint) != 0) continue;
        // operator[] creates a default entry, which the following lines fill in completely.
        SinkInfo& info = live[endpoint];
        info.productId = productId;
        info.reserved = 0;
        info.outputIndex = output.outputIndex;
        info.version = output.version;
        info.targetName = name;
        info.target = target;
        added.push_back(endpoint);
        LogMessage(6) << "add Target: " << name << " " << output.outputIndex;
    }
}

void removeTargetOutputs(SinkMap& live, std::vector<Endpoint6>& removed, const Endpoint6& target)
{
    for (auto it = live.begin(); it != live.end();) {
        if (it->second.target != target) {
            ++it;
            continue;
        }
        LogMessage(6) << "rem Target: " << it->second.targetName << " " << it->second.outputIndex;
        removed.push_back(it->first);
        it = live.erase(it);
    }
}

void collectAddedOutputs(const SinkMap& live, std::vector<Endpoint6>& added, SinkMap& out)
{
    out.clear();
    for (const Endpoint6& endpoint : added) {
        const auto it = live.find(endpoint);
        if (it != live.end()) out[endpoint] = it->second;
    }
    added.clear();
}

} // namespace VELMORA
