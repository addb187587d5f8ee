// Stands in for the arena's internal header.
