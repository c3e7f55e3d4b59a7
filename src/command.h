#pragma once

// The whole run: parse the options, check the request, then show or write one interface.
// Returns the exit status.
int boardmac_main(int argc, char **argv);
