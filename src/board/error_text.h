// The system's reason for a failure, in the words every message of the tool uses whatever C
// library it is built on: musl words some errors otherwise than glibc and uClibc-ng ("I/O
// error" for "Input/output error"), and provisioning scripts match the tool's lines.
#pragma once

// The text of the errno value `err`: glibc's and uClibc-ng's for the errors the tool's
// system calls can meet on its files and the flash, strerror's for any other.
const char *error_text(int err);
