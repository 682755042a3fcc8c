// A layer of the include check's fixture.
#pragma once
