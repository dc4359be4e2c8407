// Replaced by the program start and worker.
