/*
 * Hands the process arguments to run_client and returns its exit code.
 */
#include "cli/commands.hpp"

int main(int argc, char** argv) { return vx::cli::run_client(argc, argv); }
