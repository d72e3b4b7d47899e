// Process-wide logging: one stderr sink, one named logger per module. The back end's lines read
// "YYYY-MM-DD HH:MM:SS | LEVEL | logger | message"; the MCP program's
// "YYYY-MM-DD HH:MM:SS,mmm - logger - LEVEL - message".
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace zoral::log {

enum class Format { backend, mcp };

// Sets the line format and level INFO for every logger; safe to call more than once.
void configure(Format format = Format::backend);

// The logger of one module, named with its dotted module name ("zoral.database").
// Created on first use with the shared sink; thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// The process's root logger ("root"), used for the start-up lines of the services.
std::shared_ptr<spdlog::logger> root();

}  // namespace zoral::log
