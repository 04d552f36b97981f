/*
 * Lowers the log drain thread through the scheduling helper's priority levels.
 */
#include "tavro/src/LogQueue.h"
#include "tavro/src/Scheduling.h"

namespace TAVRO {

void logQueueLowerPriority()
{
    setThreadPriorityLevel(3);  // idle
}

} // namespace TAVRO
