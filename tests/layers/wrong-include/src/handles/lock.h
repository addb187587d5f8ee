// Stands in for the handle operations' lock header.
