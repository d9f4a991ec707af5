// placeholder: the host machine's entry lands with platform/host
#include "control/main_sequence.h"
int main(int argc, char** argv) { return mfw_main(argc, argv); }
