#include "app.h"

namespace vorn {

int RunApp(int, char**) { return 0; }

}  // namespace vorn
