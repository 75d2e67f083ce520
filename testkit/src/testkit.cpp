// Placeholder until the kit lands.
namespace testkit {}
