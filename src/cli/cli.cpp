// Command-line front end library.
