// Native stand-in: the drain thread keeps its priority.
#include "tavro/src/LogQueue.h"

namespace TAVRO {

void logQueueLowerPriority() {}

} // namespace TAVRO
