/*
 * Hands the command line to the application and returns its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return mirovane::app::run(argc, argv); }
