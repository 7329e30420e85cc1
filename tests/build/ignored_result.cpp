// Compiled by the build tests: dropping a Status or a Result must not compile; using them must.
#include "base/error.h"

vorn::Status Act() { return vorn::Ok(); }
vorn::Result<int> Count() { return 1; }

int main() {
#if defined(DROP_STATUS)
  Act();
#elif defined(DROP_RESULT)
  Count();
#else
  if (!Act()) return 1;
  return Count().value_or(0) == 1 ? 0 : 1;
#endif
  return 0;
}
