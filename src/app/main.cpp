#include "app/entry.h"

int main(int argc, char** argv) { return qvlf::run(argc, argv); }
