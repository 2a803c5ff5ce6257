// qv-log-tail: prints systemd journal entries in a syslog-like line form.
#include "log-tail/logtail.h"

int main(int argc, char** argv) { return qv::logtail::Main(argc, argv); }
