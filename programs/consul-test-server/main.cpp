// consul-test-server --port N --token T --fixture file.json
#include "testing/consul_test_server.h"

int main(int argc, char** argv) { return ztest::ConsulTestServerMain(argc, argv); }
