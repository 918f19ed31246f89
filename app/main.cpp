// brevolta: the DJ application.

#include "app/startup.h"

int main(int argc, char** argv) { return runBrevolta(argc, argv); }
