// Stands in for a store header.
