// qv-oci-mon: the node monitor's entry.
#include "monitor/startup.h"

int main(int argc, char** argv) { return qv::monitor::Main(argc, argv); }
