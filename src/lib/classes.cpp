#include "src/lib/classes.h"

#include "src/error/exceptions.h"

namespace qor_sdk {

std::vector<frame::LazyClass*> module_classes() {
  // Each ordinary class is listed here at its place in the order above.
  std::vector<frame::LazyClass*> classes = {};
  for (frame::LazyClass* cls : error::exception_classes()) classes.push_back(cls);
  return classes;
}

}  // namespace qor_sdk
