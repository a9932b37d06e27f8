/*
 * Hands the whole program run to CKelpaApp::Run and returns its exit code.
 */
#include "app/kelpa_app.h"

int main(int argc, char** argv) { return CKelpaApp::Run(argc, argv); }
