// The process exit status: provisioning scripts treat 1 as "written".
#pragma once

constexpr int EXIT_WRITTEN = 1;
constexpr int EXIT_NOT_WRITTEN = 0;
