// Keeps the test-only library non-empty while it has no fakes of its own.
namespace kestrune_testing {
int testonlyAnchor() { return 0; }
}  // namespace kestrune_testing
