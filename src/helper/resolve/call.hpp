#pragma once
// The answer of a helper verb together with the address that gave it.
#include <string>

#include "helper/remote.hpp"
#include "error/miss.hpp"
#include "helper/ssh/ssh.hpp"

namespace yarvo::resolve {

struct ResolvedCall {
  ssh::SshTarget target;  // the host's name and the address that answered
  std::string output;     // the verb's answer after the frame mark
  remote::HelperRoute route = remote::HelperRoute::Unix;
  AddressSource source = AddressSource::Cached;
};

}  // namespace yarvo::resolve
