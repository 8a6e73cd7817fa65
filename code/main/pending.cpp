// Stub definitions of functions and threads whose modules are not built yet, so that boxd
// links. Each goes when its module arrives.
