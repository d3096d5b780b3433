// An object owned by a shared_ptr under a type it does not have, deleted when its last owner lets go: the vptr check
// must report it whatever the suppressions of libstdc++'s control-block release hide.

#include <cstdio>
#include <memory>

namespace {

struct Owned {
    virtual ~Owned() = default;
};

struct Unrelated {
    virtual ~Unrelated() = default;
    virtual void act() { }
};

}

int main()
{
    std::shared_ptr<Owned> owner(reinterpret_cast<Owned*>(new Unrelated));
    owner.reset();
    std::puts("released without a report");
    return 0;
}
