// Entry of the agent: the start-up sequence every run shares, the command
// selection and the bookkeeping commands.
#ifndef LUM_FOTA_ENTRY_H
#define LUM_FOTA_ENTRY_H

// The whole run of one command word; returns the exit status.
int lum_fota_reco_main(int argc, char** argv);

int do_verify();

#endif
