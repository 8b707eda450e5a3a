#pragma once

#include "RunnerWindowRegistry.h"

/// The one place that decides what a "vm-runner" window shows.
RunnerWindowRegistry::Factory makeRunnerWindowFactory();
