// Declares mid (layers.txt) but includes nothing of it.
#pragma once
