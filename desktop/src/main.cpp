// Trelvane: the desktop shell around the web front end and its engine.
#include "lib.h"

int main(int argc, char** argv) { return trelvane::lib::run_app(argc, argv); }
