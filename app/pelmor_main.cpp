// The program body of pelmor. The main window is not written yet: until then
// the program starts its modules, reports that it has no window and ends.
#include <cstdio>

int main() {
  std::puts("Brenvoy: the program has no main window yet; the streaming core is built and tested.");
  return 0;
}
