// The window layer is added in the next step.
