#pragma once
// Pseudo-terminal device for the "pty" port: placeholder.
