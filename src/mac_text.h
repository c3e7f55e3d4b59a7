#pragma once

// Parses MAC text (pairs of hex digits, at most one colon after each pair) into six bytes,
// echoing each byte as "<record_name>.MAC[n]=xx". Returns PARSE_OK when the text was
// exactly six pairs; otherwise says "Malformed MAC address." (the bytes echoed stay).
int parse_mac_text(const char *text, unsigned char *mac, const char *record_name);
