// The system's reason for a failure, in the words every message of the tool uses whatever C
// library it is built on: musl words many errors otherwise than glibc ("I/O error" for
// "Input/output error"), uClibc-ng a few ("Stale NFS file handle"), and provisioning
// scripts match the tool's lines.
#pragma once

// The text of the errno value `err`: glibc's strerror's, for every value glibc knows.
const char *error_text(int err);
