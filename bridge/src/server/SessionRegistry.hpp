#pragma once

// What a client session needs of the server that keeps it: to be let go once
// it has ended.
class SessionRegistry {
  public:
    // Forgets the session with this id; a sid that is not registered is only
    // logged.
    virtual void deleteSession(int sid) = 0;

  protected:
    ~SessionRegistry() = default;
};
