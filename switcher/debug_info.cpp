#include "switcher/debug_info.h"

// Nothing is read yet: the views of the runtime's reports come with the Debug tab.
DebugInfo readDebugInfo() { return {}; }

std::string statsLine() { return {}; }
