// The program the model-check tests run as the child that opens a model
// first, as talvo runs itself with --check-recognizer.
#include "stt/model_check.hpp"

int main(int argc, char** argv) { return talvo::stt::run_recognizer_check(argc, argv); }
