#pragma once

// The whole corvane-service program: parses the command line and serves, adds an account or
// prepares the demo account. Returns the process exit code.
int serviceMain(int argc, char **argv);
