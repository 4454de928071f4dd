/*
 * Passes the command line to serviceMain, whose result becomes the exit status.
 */
#include "servicemain.h"

int main(int argc, char **argv)
{
    return serviceMain(argc, argv);
}
