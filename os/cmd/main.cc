#include "os/cmd/run.h"

int main(int argc, char** argv) { return tvl::cmd::Main(argc, argv); }
