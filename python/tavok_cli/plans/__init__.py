"""What each subcommand will do, read once from its command line."""
