// Placeholder until the device server lands.
#include "input_server.h"

namespace phonesim {

struct InputServer::Impl {};
bool InputServer::start(const std::string&, const Profile&, std::string*) { return true; }
void InputServer::stop() {}
bool InputServer::populate_root(const std::string&, const Profile&, std::string*) { return true; }
bool InputServer::key(int, int) { return false; }
bool InputServer::key_press(int) { return false; }
bool InputServer::touch(int, int) { return false; }
bool InputServer::swipe(int, int, int, int, int) { return false; }
bool InputServer::rel_y(int) { return false; }
bool InputServer::send(int, int, int, int) { return false; }
int key_code_by_name(const std::string&) { return -1; }

}  // namespace phonesim
