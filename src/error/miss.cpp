/*
 * Gives each address source two fixed texts, one worded for readers and one spelled like the
 * enumerator. Both switches name all the enumerators and have no default, so a compiler that
 * checks switches can point out a new enumerator that lacks a text.
 */
#include "error/miss.hpp"

namespace yarvo::resolve {

std::string_view display(AddressSource source) {
  switch (source) {
    case AddressSource::Cached: return "cached";
    case AddressSource::Configured: return "configured";
    case AddressSource::Name: return "dns";
    case AddressSource::Mdns: return "mdns";
    case AddressSource::WindowsMdns: return "windows-mdns";
    case AddressSource::Interop: return "this machine's Windows side";
    case AddressSource::Local: return "this machine";
    case AddressSource::LocalFallback: return "this machine (fallback)";
  }
  // Reached only by a value outside the enumerators, which then reads like Cached.
  return "cached";
}

std::string_view debug_name(AddressSource source) {
  switch (source) {
    case AddressSource::Cached: return "Cached";
    case AddressSource::Configured: return "Configured";
    case AddressSource::Name: return "Name";
    case AddressSource::Mdns: return "Mdns";
    case AddressSource::WindowsMdns: return "WindowsMdns";
    case AddressSource::Interop: return "Interop";
    case AddressSource::Local: return "Local";
    case AddressSource::LocalFallback: return "LocalFallback";
  }
  return "Cached";
}

}  // namespace yarvo::resolve
