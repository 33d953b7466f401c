/*
 * Entry point: passes the arguments to vorlan::runAdapter and exits with its result.
 */
#include "run.h"

int main(int argc, char** argv) {
    return vorlan::runAdapter(argc, argv);
}
