#include "bramble/desktop/application.hpp"

int main(int argc, char** argv) { return bramble::desktop::run(argc, argv); }
